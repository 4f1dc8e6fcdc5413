#pragma once

#include <string>

namespace kestrune::bench {

// The content rule's figures on a tree of real bytes (`gib` GiB in files of 4 KiB to 64 MiB,
// kept in `work`/content): `snapshot --digest` against sha256sum on every core, and
// `changes --by content` against rsync -rlcn with an untouched copy beside the patched tree, warm
// cache, `runs` rounds, and cold where the page cache can be emptied (with one large file's digest
// beside dd); what each rule lists of the patch against what really changed; and the export of
// the whole tree beside cp and cp + sync, warm and cold. `exportOnly`: the export alone.
void BenchContent(const std::string& work, double gib, int runs, bool exportOnly = false);

}  // namespace kestrune::bench
