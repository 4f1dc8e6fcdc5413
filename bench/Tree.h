#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kestrune::bench {

// A generated test tree, planned in full from its file count and a seed, so that the same numbers
// always give the same tree and a kept tree can be reused and put back into its first state.
//
// Shape: 3 to 5 levels of folders, 20 to 50 files a folder, names from a small vocabulary of
// install-like words with about one in six Cyrillic, a few with blanks. About 5% of the files hold
// 256 bytes to 64 KiB, the rest are empty. The "patch" re-stamps 1% of the files and adds 0.5% new
// ones, spread over the folders.
struct TPlannedFile {
    std::uint32_t folder;  // index in TTreePlan::folders
    std::string name;
    std::time_t mtime;
    std::uint32_t size;
    bool restamped;  // the patch gives it a new last-write time
};

struct TTreePlan {
    std::size_t fileCount = 0;
    std::uint32_t seed = 0;
    // Folder paths relative to the root, parents before children; folders[0] is the root ("").
    std::vector<std::string> folders;
    std::vector<TPlannedFile> files;
    // Files that the patch adds (folder, name), all non-empty.
    std::vector<TPlannedFile> added;
};

TTreePlan PlanTree(std::size_t fileCount, std::uint32_t seed);

// Creates the planned tree below `root` (which must not exist yet). Returns false and prints why
// on failure.
bool GenerateTree(const TTreePlan& plan, const std::string& root);

// Applies the patch: re-stamps the chosen files and creates the added ones.
bool ApplyPatch(const TTreePlan& plan, const std::string& root);

// Undoes ApplyPatch (also after a run that was cut short): restores the planned stamps of the
// re-stamped files and removes the added ones.
bool RevertPatch(const TTreePlan& plan, const std::string& root);

// Seconds the patch adds to a re-stamped file's last-write time.
inline constexpr std::time_t kRestampSeconds = 3600;

}  // namespace kestrune::bench
