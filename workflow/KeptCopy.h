#pragma once

#include <string>
#include <thread>

#include "Snapshot.h"

// The copy of the last completed before snapshot that the window keeps without asking, so that a
// restart (an installer's reboot, a crash) does not lose it: $XDG_STATE_HOME/kestrune/
// last-before.mtree, or ~/.local/state/kestrune/last-before.mtree when XDG_STATE_HOME is unset or
// not an absolute path. The home is HOME where that is an absolute path, else the user's home in
// the password database; without either no copy is kept. It is a snapshot file like any other
// (SnapshotFile.h).

// The folder the copy is kept in, and the copy's path; both empty when there is no home.
std::string KeptCopyFolder();
std::string KeptCopyPath();

// Writes the kept copy on a thread of its own where one can be started, so that a first scan ends
// as soon as its walk does. A write that fails leaves the former copy as it was and says nothing:
// the copy is a safety net, not something the user asked for.
class TKeptCopy {
  public:
    TKeptCopy() = default;
    ~TKeptCopy() { Wait(); }
    TKeptCopy(const TKeptCopy&) = delete;
    TKeptCopy& operator=(const TKeptCopy&) = delete;

    // Starts writing `snapshot` to KeptCopyPath(), once an earlier write has ended. The caller
    // keeps `snapshot` unchanged, though it may read it, until Wait() returns.
    void Start(const kestrune::TSnapshot& snapshot);

    // Returns once a write that was started has ended.
    void Wait();

  private:
    std::thread writer_;
};
