#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kestrune::bench {

// The content rule's tree of real bytes, for the command line's figures (ContentBench.cpp) and the
// window's (WindowBench.cpp): files of 4 KiB to 64 MiB, their sizes spread evenly on a logarithmic
// scale, all with one old time, and the patch that changes some of them in the ways that hide
// from times.
struct TContentFile {
    std::string name;
    std::uint64_t size;
};

// Writes about `gib` GiB of such files below `root`, the same ones for the same `gib`; their
// total in `bytes`. Empty when a file could not be written (said on standard error).
std::vector<TContentFile> MakeContentTree(const std::string& root, double gib,
                                          std::uint64_t& bytes);

// The patch: every 10th file re-stamped with the same bytes (a new package build), every 50th
// rewritten with its size and old time (tar -x, cp -p), every 100th one byte longer with its old
// time. What changed is what the rewrites and the longer files are; returned by name.
std::set<std::string> ApplyContentPatch(const std::string& root,
                                        const std::vector<TContentFile>& files);

// The peer of every digest figure: `find ROOT -type f -print0 | xargs -0 -n1 -PN sha256sum`, N
// the cores the process may use, one file a process (without -n1 xargs hands every file of the
// tree to a single sha256sum, and -P does nothing).
std::vector<std::string> Sha256sumOnEveryCore(const std::string& root);

}  // namespace kestrune::bench
