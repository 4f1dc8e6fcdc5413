#pragma once

#include <string>
#include <vector>

#include "Tree.h"

namespace kestrune::bench {

// The patch in one file on the generated tree, which `tree` holds patched: `pack` of the changed
// files (`changed`, given by `--list`) against `tar -T LIST -czf` and `-cf` of the same list into
// the same folder, and `apply` of the tar into a copy of the unpatched tree, with its checks and
// its backup, against `tar -xf` of tar's own archive followed by `sync`; in rounds in which ours
// and the peers run in turn. Prints the figures and `ratio pack_vs_tar_gz`, `ratio pack_vs_tar`
// and `ratio apply_vs_tar_sync`. Its files stay below `work`, in folders named `patch-*`.
void BenchPatch(const TTreePlan& plan, const std::string& tree, const std::string& work,
                const std::vector<std::string>& changed, int runs);

}  // namespace kestrune::bench
