#pragma once

#include "ChangeRule.h"

// The rule the window compares by, kept across restarts with QSettings: organization and
// application "kestrune" (on Linux $XDG_CONFIG_HOME/kestrune/kestrune.conf), group "compare", key
// "rule", the command line's names "stamp", "time" or "content".

// The rule kept; Stamp when none is kept or the value names no rule.
kestrune::TChangeRule StoredCompareRule();

// Keeps `rule` for the next start.
void StoreCompareRule(kestrune::TChangeRule rule);
