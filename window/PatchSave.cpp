#include "PatchSave.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "Background.h"
#include "OutputFile.h"
#include "Ticker.h"

QString PatchArchiveFilters() {
    return QStringList{
        QStringLiteral("Архивы tar, сжатые gzip (*.tar.gz *.tgz)"),
        QStringLiteral("Архивы tar (*.tar)"),
        QStringLiteral("Архивы tar, сжатые xz (*.tar.xz)"),
        QStringLiteral("Архивы tar, сжатые zstd (*.tar.zst)"),
        QStringLiteral("Архивы zip (*.zip)"),
    }
        .join(QStringLiteral(";;"));
}

QString ProposedPatchName(const std::string& folder) {
    // The folder as typed may end in "/", which leaves QFileInfo no name.
    QString shown = QFile::decodeName(folder.c_str());
    while (shown.size() > 1 && shown.endsWith(QLatin1Char('/'))) shown.chop(1);
    const QString name = QFileInfo(shown).fileName();
    return (name.isEmpty() ? QString() : name + QLatin1Char('-')) + QStringLiteral("patch.tar.gz");
}

namespace {

// The archive written through a temporary file: opened, packed, and committed only when the pack
// ran to its end and wrote all of it. `tick` runs on the thread that packs.
TPatchSaveOutcome PackIntoFile(const std::string& path, kestrune::TPackRequest& request,
                               const kestrune::TExportTick& tick) {
    TPatchSaveOutcome outcome;
    kestrune::TOutputFile output;
    if (kestrune::TResult<void> opened = output.Open(path); !opened) {
        outcome.error = opened.error().error;
        return outcome;
    }
    request.outputFd = output.Descriptor();
    outcome.pack = kestrune::PackPatch(request, tick);
    // A stop, a failed write or a file that changed under the pack leaves no patch to keep.
    if (outcome.pack.stopped || outcome.pack.changed) return outcome;
    if (outcome.pack.error != 0) {
        outcome.error = outcome.pack.error;
        return outcome;
    }
    if (kestrune::TResult<void> committed = output.Commit(); !committed)
        outcome.error = committed.error().error;
    return outcome;
}

// What the pack's thread and the caller share: the progress the pack last published, whether the
// caller is running its tick, and the caller's answer. The pack stands still at its tick while the
// caller's runs, as an export on the caller's thread would: a question the tick asks (a close
// during the pack) is answered before the pack goes on.
class TPackTicks {
  public:
    // On the pack's thread: publishes `progress`, waits for a tick of the caller's under way, and
    // answers whether the pack goes on.
    bool Publish(const kestrune::TExportProgress& progress) {
        std::unique_lock lock(mutex_);
        progress_ = progress;
        ticked_.wait(lock, [this] { return !inTick_; });
        return !stop_;
    }

    // On the caller's thread: runs `tick` with the progress last published, and tells the pack to
    // stop once it has answered false.
    void Run(const kestrune::TExportTick& tick) {
        kestrune::TExportProgress progress;
        {
            const std::lock_guard lock(mutex_);
            inTick_ = true;
            progress = progress_;
        }
        // A tick that throws leaves the pack held until Stop.
        const bool goOn = tick(progress);
        {
            const std::lock_guard lock(mutex_);
            inTick_ = false;
            if (!goOn) stop_ = true;
        }
        ticked_.notify_all();
    }

    // Tells the pack to stop and lets it go on to see that.
    void Stop() {
        {
            const std::lock_guard lock(mutex_);
            inTick_ = false;
            stop_ = true;
        }
        ticked_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ticked_;
    kestrune::TExportProgress progress_;
    bool inTick_ = false;
    bool stop_ = false;
};

}  // namespace

TPatchSaveOutcome SavePatch(const std::string& path, kestrune::TPackRequest request,
                            const kestrune::TExportTick& tick) {
    TPackTicks ticks;
    const std::thread::id caller = std::this_thread::get_id();
    const kestrune::TExportTick packTick = [&](const kestrune::TExportProgress& progress) {
        // Without a thread of its own the pack ticks on the caller's thread, which then has
        // nothing else to run its tick.
        if (std::this_thread::get_id() == caller) return tick(progress);
        return ticks.Publish(progress);
    };
    kestrune::TBackgroundTask<TPatchSaveOutcome> pack(
        [&] { return PackIntoFile(path, request, packTick); });
    if (pack.OnThread()) {
        try {
            // The caller's tick goes on until the pack has let go, once told to stop too, so that
            // the window stays live while the file under way is given up.
            constexpr auto kSlice = std::chrono::milliseconds(5);
            kestrune::TTicker noPulses{kestrune::TProgressTick()};
            kestrune::WaitTicking(
                noPulses, kSlice,
                [&pack](kestrune::TTicker::TClock::time_point until) {
                    return pack.WaitUntil(until);
                },
                [&] {
                    ticks.Run(tick);
                    return true;
                });
        } catch (...) {
            // The pack is told to stop, and waited for by the task's end, before this goes on.
            ticks.Stop();
            throw;
        }
    }
    return pack.Get();
}
