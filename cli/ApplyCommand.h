#pragma once

#include "CommandContext.h"

namespace kestrune::cli {

// `apply PATCH DIR`, `apply --undo BACKUP DIR` and `verify PATCH DIR`; "-" as PATCH is standard
// input. Each returns the command's exit status.
int Apply(TContext& context);
int Verify(TContext& context);

}  // namespace kestrune::cli
