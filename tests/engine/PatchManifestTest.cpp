/*
 * Tests for the patch manifest text format: FormatPatchManifest turns a TPatchManifest into text
 * and ParsePatchManifest reads it back into the manifest or a TManifestFault. The helpers build
 * TPatchState values for regular files, links and folders. One test writes a manifest covering
 * every action and type change and checks fragments of the text, a field-by-field round trip, and
 * that formatting the parsed result gives the same text again. The other test feeds truncated or
 * altered texts and expects a fault naming the 1-based line at fault.
 */
#include "PatchManifest.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Byte i is seed*31+i, computed in size_t and then cast, so it wraps modulo 256; seed 9 gives
// 279+i, which becomes 23+i. Distinct seeds therefore give distinct digests.
TDigest DigestOf(std::uint8_t seed) {
    TDigest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(std::size_t{seed} * 31 + i);
    return digest;
}

// Permission bits are ORed onto S_IFREG, so a single mode field carries both the type and the
// bits. Seconds may be negative.
TPatchState File(std::uint32_t bits, std::uint64_t size, std::uint8_t seed, long sec, long nsec) {
    TPatchState state;
    state.mode = S_IFREG | bits;
    state.size = size;
    state.digest = DigestOf(seed);
    state.lastWrite = std::timespec{sec, nsec};
    return state;
}

// Only the type and target are set; size, digest and lastWrite keep their defaults.
TPatchState Link(std::string target) {
    TPatchState state;
    state.mode = S_IFLNK;
    state.linkTarget = std::move(target);
    return state;
}

TPatchState Folder(std::uint32_t bits) {
    TPatchState state;
    state.mode = S_IFDIR | bits;
    return state;
}

// Every byte a name can hold but "/" and NUL, the ones the escapes exist for among them.
std::string EveryByte() {
    std::string name;
    // The loop starts at 1 to skip NUL and leaves out '/', so the result holds 254 bytes.
    for (int c = 1; c < 256; ++c) {
        if (c != '/') name.push_back(static_cast<char>(c));
    }
    return name;
}

// An ASSERT failing here returns from this helper only, not from the calling test.
void ExpectSameState(const std::optional<TPatchState>& a, const std::optional<TPatchState>& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) return;
    EXPECT_EQ(a->mode, b->mode);
    EXPECT_EQ(a->size, b->size);
    EXPECT_EQ(a->digest, b->digest);
    // timespec has no ==, so seconds and nanoseconds are compared separately.
    ASSERT_EQ(a->lastWrite.has_value(), b->lastWrite.has_value());
    if (a->lastWrite) {
        EXPECT_EQ(a->lastWrite->tv_sec, b->lastWrite->tv_sec);
        EXPECT_EQ(a->lastWrite->tv_nsec, b->lastWrite->tv_nsec);
    }
    EXPECT_EQ(a->linkTarget, b->linkTarget);
}

// Each action, each type and a type change, with names and a link target holding every byte
// that needs escaping, and times before 1970 and to the nanosecond, come back as they went.
TEST(PatchManifest, EveryActionTypeAndNameComesBackAsWritten) {
    TPatchManifest manifest;
    // The space, newline and backslash come out as the octal escapes \040, \012 and \134 in the
    // expected header below.
    manifest.tree = "/opt/my app\n\\";
    manifest.beforeDigests = true;
    const std::string odd = EveryByte();
    // A time of -2 seconds plus 500000000 nanoseconds is written as "before.time=-2.500000000":
    // the seconds and nanoseconds fields are joined by a dot.
    TPatchState before = File(0644, 10, 2, -2, 500000000);
    TPatchState noDigest = before;
    noDigest.digest.reset();
    noDigest.mode = S_IFREG;  // the snapshot file records no permission bits
    // Folder names end in "/", and the folder entry comes before the file inside it. The Replace
    // entries cover type changes between file, link and folder, and the Remove entries carry only
    // a before state.
    manifest.entries = {
        {"new dir/", TPatchAction::Folder, std::nullopt, Folder(0750)},
        {"new dir/" + odd, TPatchAction::Add, std::nullopt, File(04755, 0, 1, 1700000000, 1)},
        {"etc/app.conf", TPatchAction::Replace, before, File(0600, 12, 3, 1700000000, 999999999)},
        {"etc/plain", TPatchAction::Replace, noDigest, File(0644, 1, 4, 0, 0)},
        {"lib/current", TPatchAction::Add, std::nullopt, Link("../lib/" + odd)},
        {"lib/was-file", TPatchAction::Replace, before, Link("x")},
        {"was-dir", TPatchAction::Replace, Folder(0), File(0644, 3, 5, 5, 5)},
        {"now-dir/", TPatchAction::Replace, Link("t"), Folder(0755)},
        {"lib/old.so", TPatchAction::Remove, before, std::nullopt},
        {"old/", TPatchAction::Remove, Folder(0), std::nullopt},
    };
    const std::string text = FormatPatchManifest(manifest);
    EXPECT_TRUE(
        text.starts_with("#kestrune-patch 1\n#tree /opt/my\\040app\\012\\134\n"
                         "#before digests\nnew\\040dir/ folder type=dir mode=0750\n"))
        << text;
    EXPECT_NE(text.find("\netc/plain replace type=file mode=0644 size=1 time=0.0 sha256digest="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" before.type=file before.size=10 before.time=-2.500000000\n"),
              std::string::npos)
        << text;
    // The trailing count line gives the number of entries, here 10. The parser checks it against
    // the entries it actually read.
    EXPECT_TRUE(text.ends_with("\nold/ remove before.type=dir\n#kestrune-entries 10\n")) << text;

    const auto parsed = ParsePatchManifest(text);
    ASSERT_TRUE(std::holds_alternative<TPatchManifest>(parsed))
        << std::get<TManifestFault>(parsed).line << ": " << std::get<TManifestFault>(parsed).why;
    const auto& back = std::get<TPatchManifest>(parsed);
    EXPECT_EQ(back.tree, manifest.tree);
    EXPECT_TRUE(back.beforeDigests);
    ASSERT_EQ(back.entries.size(), manifest.entries.size());
    for (std::size_t i = 0; i < back.entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back.entries[i].name, manifest.entries[i].name);
        EXPECT_EQ(back.entries[i].action, manifest.entries[i].action);
        ExpectSameState(back.entries[i].after, manifest.entries[i].after);
        ExpectSameState(back.entries[i].before, manifest.entries[i].before);
    }
    // The round trip is byte-exact, so a given manifest has only one text form.
    EXPECT_EQ(FormatPatchManifest(back), text);

    // An empty manifest with the flag cleared also parses, and the flag comes back false.
    manifest.beforeDigests = false;
    manifest.entries.clear();
    const auto empty = ParsePatchManifest(FormatPatchManifest(manifest));
    ASSERT_TRUE(std::holds_alternative<TPatchManifest>(empty));
    EXPECT_FALSE(std::get<TPatchManifest>(empty).beforeDigests);
}

// A manifest that is cut, altered or lies is refused with the line at fault, never read in part.
TEST(PatchManifest, ABadManifestIsRefusedWithItsLine) {
    const std::string head = "#kestrune-patch 1\n#tree /opt/app\n#before digests\n";
    const std::string digest(64, 'a');
    const std::string file = "a add type=file mode=0644 size=1 sha256digest=" + digest + "\n";
    const struct {
        std::string text;
        std::size_t line;
    } cases[] = {
        {"", 1},
        {"#kestrune-patch 2\n", 1},
        {"#kestrune-patch 1\n#before digests\n", 2},
        {"#kestrune-patch 1\n#tree /\n#before maybe\n", 3},
        {head + file, 5},                                    // cut: no count line
        {head + file + "#kestrune-entries 1", 5},            // cut inside the count line
        {head + "a add type=file mode=0644 size=1 sha", 4},  // cut inside a line
        {head + file + "#kestrune-entries 2\n", 5},
        {head + file + "#kestrune-entries 1\nmore\n", 6},
        {head + "a\n#kestrune-entries 1\n", 4},
        {head + "a move type=file\n#kestrune-entries 1\n", 4},
        {head + "a add type=fifo\n#kestrune-entries 1\n", 4},
        {head + "a add type=file\n#kestrune-entries 1\n", 4},  // no size, no digest
        {head + "a add type=file size=1 size=1 sha256digest=" + digest + "\n#kestrune-entries 1\n",
         4},
        {head + "a add type=file size=x sha256digest=" + digest + "\n#kestrune-entries 1\n", 4},
        {head + "a add type=file size=1 sha256digest=abc\n#kestrune-entries 1\n", 4},
        {head + "a add type=file mode=9 size=1 sha256digest=" + digest + "\n#kestrune-entries 1\n",
         4},
        {head + "a add type=file size=1 color=red sha256digest=" + digest +
             "\n#kestrune-entries 1\n",
         4},
        {head + "a add type=link\n#kestrune-entries 1\n", 4},
        {head + "a add type=dir\n#kestrune-entries 1\n", 4},  // a folder without its "/"
        {head + "a/ folder type=file size=1 sha256digest=" + digest + "\n#kestrune-entries 1\n", 4},
        {head + "a remove\n#kestrune-entries 1\n", 4},  // no before state
        {head + "a remove type=dir before.type=dir\n#kestrune-entries 1\n", 4},
        {head + "a add type=link link=x before.type=link before.link=y\n#kestrune-entries 1\n", 4},
        {head + "a time=1.0 add type=dir\n#kestrune-entries 1\n", 4},
        {head + "../a add type=link link=x\n#kestrune-entries 1\n", 4},
        {head + "/a add type=link link=x\n#kestrune-entries 1\n", 4},
        {head + "a//b add type=link link=x\n#kestrune-entries 1\n", 4},
        {head + "./b add type=link link=x\n#kestrune-entries 1\n", 4},
        {head + "a\\9 add type=link link=x\n#kestrune-entries 1\n", 4},
        {head + "a\\000 add type=link link=x\n#kestrune-entries 1\n", 4},
        {head + ".kestrune-patch add type=link link=x\n#kestrune-entries 1\n", 4},
        {head + file + "b add type=link link=\\q\n#kestrune-entries 2\n", 5},
    };
    // Every case must be refused with a non-empty reason; none may yield a partial manifest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ParsePatchManifest(c.text);
        ASSERT_TRUE(std::holds_alternative<TManifestFault>(parsed));
        const auto& fault = std::get<TManifestFault>(parsed);
        EXPECT_EQ(fault.line, c.line) << fault.why;
        EXPECT_FALSE(fault.why.empty());
    }
    // The same head and entry with a correct count parses, so each refusal above comes only from
    // its alteration.
    ASSERT_TRUE(std::holds_alternative<TPatchManifest>(
        ParsePatchManifest(head + file + "#kestrune-entries 1\n")));
}

}  // namespace
}  // namespace kestrune
