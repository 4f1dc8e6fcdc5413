#pragma once

// A synthetic install and its patch, with every kind of entry a patch carries: files of several
// sizes (empty, small, a large sparse one), a file whose bytes change under the same size and
// time, symbolic links relative, absolute and dangling, a link retargeted, a file replaced by a
// link and a link by a file, a folder replaced by a file and a file by a folder, folders removed
// with what they hold, new folders empty and not, a sticky one, names with a blank, a line break
// and bytes that are not UTF-8, set-id bits, and as root files of other owners.
//
// MakeReleaseOne builds the install below an empty folder; MakeReleaseTwo patches it in place, as
// an installer would.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "TempTree.h"

namespace kestrune::test {

// Writes entries below a root with their modes, times and owners.
class TTreeWriter {
  public:
    explicit TTreeWriter(std::string root) : root_(std::move(root)) {}

    std::string Path(const std::string& name) const { return root_ + "/" + name; }

    void Folder(const std::string& name, mode_t mode = 0755) {
        std::filesystem::create_directories(Path(name));
        Chmod(name, mode);
    }

    void File(const std::string& name, const std::string& bytes, std::timespec time,
              mode_t mode = 0644) {
        MakeParent(name);
        const std::string path = Path(name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (fd < 0) Fail("open", path);
        if (!bytes.empty() &&
            ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            Fail("write", path);
        ::close(fd);
        Chmod(name, mode);
        Time(name, time);
    }

    // A file of `size` bytes that are holes but for `bytes` written at each of `offsets`.
    void Sparse(const std::string& name, off_t size, const std::vector<off_t>& offsets,
                const std::string& bytes, std::timespec time) {
        MakeParent(name);
        const std::string path = Path(name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        if (fd < 0) Fail("open", path);
        for (const off_t at : offsets)
            if (::pwrite(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
                Fail("pwrite", path);
        if (::ftruncate(fd, size) != 0) Fail("ftruncate", path);
        ::close(fd);
        Time(name, time);
    }

    void Link(const std::string& name, const std::string& target, std::timespec time) {
        MakeParent(name);
        if (::symlink(target.c_str(), Path(name).c_str()) != 0) Fail("symlink", Path(name));
        Time(name, time);
    }

    void Remove(const std::string& name) { std::filesystem::remove_all(Path(name)); }

    // Owner and group, then the mode again: a change of owner clears the set-id bits.
    void Own(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
        if (::lchown(Path(name).c_str(), uid, gid) != 0) Fail("lchown", Path(name));
        Chmod(name, mode);
    }

    void Chmod(const std::string& name, mode_t mode) {
        if (::chmod(Path(name).c_str(), mode) != 0) Fail("chmod", Path(name));
    }

    void Time(const std::string& name, std::timespec time) {
        const std::timespec times[2] = {time, time};
        if (::utimensat(AT_FDCWD, Path(name).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            Fail("utimensat", Path(name));
    }

  private:
    void MakeParent(const std::string& name) {
        const auto slash = name.rfind('/');
        if (slash != std::string::npos)
            std::filesystem::create_directories(Path(name.substr(0, slash)));
    }

    std::string root_;
};

inline const std::timespec kReleaseOneTime = At(UtcTime(2023, 1, 10, 9, 0, 0), 123456789);
inline const std::timespec kReleaseTwoTime = At(UtcTime(2024, 7, 20, 18, 30, 0), 987654321);
inline constexpr off_t kLargeFileBytes = 20 << 20;
// A name in Windows-1251 ("Привет.txt"), which is not UTF-8.
inline const std::string kCodePageName = "names/\xcf\xf0\xe8\xe2\xe5\xf2.txt";
inline const std::string kLineBreakName = "names/line\nbreak.txt";

inline bool RunningAsRoot() {
    return ::geteuid() == 0;
}

inline void MakeReleaseOne(const std::string& root) {
    TTreeWriter w(root);
    const std::timespec t = kReleaseOneTime;
    w.File("keep.txt", "left alone by the patch\n", t);
    w.File("bin/tool", "#!/bin/sh\necho one\n", t, 0755);
    w.File("bin/same-size", "aaaa", t);
    w.File("lib/grows", "", t);
    w.File("lib/shrinks", "these bytes go\n", t);
    w.Sparse("data/large.bin", kLargeFileBytes, {0, 12 << 20}, "release one block", t);
    w.File("docs/file-to-link", "a file that becomes a link\n", t);
    w.Link("docs/link-to-file", "../keep.txt", t);
    w.Link("links/retarget", "a", t);
    w.File("conf/folder-to-file/inner.txt", "inside a folder that becomes a file\n", t);
    w.File("conf/file-to-folder", "a file that becomes a folder\n", t);
    w.File("old/gone.txt", "removed by the patch\n", t);
    w.File("old/deep/gone-too.txt", "removed as well\n", t);
    w.Folder("old/empty");
    w.File("names/with space.txt", "one\n", t);
    w.File("modes/setuid", "set-user-id\n", t, 04755);
    if (RunningAsRoot()) {
        w.File("owned/by-other", "owned by 1234\n", t);
        w.Own("owned/by-other", 1234, 5678, 0640);
    }
    for (const char* folder :
         {"", "bin", "lib", "data", "docs", "links", "conf", "conf/folder-to-file", "old",
          "old/deep", "old/empty", "names", "modes", "owned"})
        if (Exists(w.Path(folder))) w.Time(folder, t);
}

inline void MakeReleaseTwo(const std::string& root) {
    TTreeWriter w(root);
    const std::timespec t = kReleaseTwoTime;
    w.File("bin/tool", "#!/bin/sh\necho two, a little longer\n", t, 0755);
    // The same size and time as before: only the bytes tell.
    w.File("bin/same-size", "bbbb", kReleaseOneTime);
    w.File("lib/grows", "now it holds bytes\n", t);
    w.File("lib/shrinks", "", t);
    w.Sparse("data/large.bin", kLargeFileBytes + (4 << 20), {0, 12 << 20, kLargeFileBytes},
             "release two block", t);
    w.Remove("docs/file-to-link");
    w.Link("docs/file-to-link", "../keep.txt", t);
    w.Remove("docs/link-to-file");
    w.File("docs/link-to-file", "was a link\n", t);
    w.Remove("links/retarget");
    w.Link("links/retarget", "b", t);
    w.Link("links/relative", "../keep.txt", t);
    w.Link("links/absolute", "/etc/passwd", t);
    w.Link("links/dangling", "no/such/file", t);
    w.Remove("conf/folder-to-file");
    w.File("conf/folder-to-file", "was a folder\n", t);
    w.Remove("conf/file-to-folder");
    w.File("conf/file-to-folder/inside.txt", "in a folder that was a file\n", t);
    w.Remove("old");
    w.Folder("new/empty");
    w.File("new/full/deep/file.txt", "deep in new folders\n", t);
    w.Folder("new/sticky", 01777);
    w.File("names/with space.txt", "two\n", t);
    w.File(kLineBreakName, "a line break in the name\n", t);
    w.File(kCodePageName, "a name in a code page\n", t);
    w.File("modes/setuid", "set-user-id, patched\n", t, 04755);
    w.File("modes/setgid", "set-group-id\n", t, 02755);
    w.File("modes/private", "private\n", t, 0600);
    if (RunningAsRoot()) {
        w.Own("modes/setuid", 1234, 5678, 04755);
        w.File("owned/by-other", "owned by 4321 now\n", t);
        w.Own("owned/by-other", 4321, 8765, 0640);
        w.File("owned/new", "new and owned by 1234\n", t);
        w.Own("owned/new", 1234, 5678, 0600);
    }
    // The folders the patch creates, deepest first, once what they hold is written.
    for (const char* folder :
         {"new/full/deep", "new/full", "new/empty", "new/sticky", "new", "conf/file-to-folder"})
        w.Time(folder, t);
}

}  // namespace kestrune::test
