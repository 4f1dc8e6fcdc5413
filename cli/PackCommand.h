#pragma once

#include "CommandContext.h"

namespace kestrune::cli {

// `pack FILE.mtree DIR -o PATCH`: the patch in one file, of what `changes` finds (or of a list).
int Pack(TContext& context);

}  // namespace kestrune::cli
