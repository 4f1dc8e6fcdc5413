// The generated form comes first: its setupUi() names its parameter Form2, which would otherwise
// shadow the program-wide Form2 declared in TForm2.h.
#include "ui_TForm2.h"
//
#include "TForm2.h"

#include <unistd.h>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Compare.h"
#include "CompareRuleSetting.h"
#include "ContentDigests.h"
#include "Dialogs.h"
#include "Digest.h"
#include "Export.h"
#include "OutputFile.h"
#include "PatchPack.h"
#include "PatchSave.h"
#include "ProgramState.h"
#include "RacyWrite.h"
#include "Reports.h"
#include "ResultList.h"
#include "ScanFolder.h"
#include "ShownNames.h"
#include "SnapshotFile.h"
#include "Utf8.h"
#include "WindowFont.h"

TForm2* Form2 = nullptr;

namespace {

const QString kNoChange = QStringLiteral("Файлы не изменились.");
const QString kSnapshotFilter = QStringLiteral("Снимки папок (*.mtree)");

std::string FileSystemPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QString ShownPath(const std::string& path) {
    return QFile::decodeName(path.c_str());
}

// The name Ctrl+S offers for a snapshot of `tree`: "FOLDER-before.mtree".
QString ProposedName(const std::string& tree) {
    const QString folder = QFileInfo(ShownPath(tree)).fileName();
    return (folder.isEmpty() ? QString() : folder + QLatin1Char('-')) +
           QStringLiteral("before.mtree");
}

// The window stays live through an export, but every button waits for it; the cursor says so.
class TBusyCursor {
  public:
    TBusyCursor() { QApplication::setOverrideCursor(Qt::BusyCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// Runs `recover` when the scope is left by an exception, so that a handler that fails half-way
// (a thread that cannot start, memory that runs out) never strands the window with its buttons
// disabled.
class TOnFailure {
  public:
    explicit TOnFailure(std::function<void()> recover)
        : recover_(std::move(recover)), exceptions_(std::uncaught_exceptions()) {}
    ~TOnFailure() {
        if (std::uncaught_exceptions() <= exceptions_) return;
        try {
            recover_();
        } catch (...) {
            // The first error is the one the error box shows; the window is as good as it gets.
        }
    }
    TOnFailure(const TOnFailure&) = delete;
    TOnFailure& operator=(const TOnFailure&) = delete;

  private:
    std::function<void()> recover_;
    int exceptions_;
};

// Turns the bar into the export's own measure for as long as it lives, then gives it back its
// range and position; `ended` runs on the way out, however the export ends.
class TExportScope {
  public:
    TExportScope(TProgressBar& bar, std::function<void()> ended)
        : bar_(bar), max_(bar.Max()), position_(bar.Position()), ended_(std::move(ended)) {
        bar_.SetMax(kExportBarMax);
        bar_.SetPosition(0);
    }
    ~TExportScope() {
        bar_.SetMax(max_);
        bar_.SetPosition(position_);
        ended_();
    }
    TExportScope(const TExportScope&) = delete;
    TExportScope& operator=(const TExportScope&) = delete;

    static constexpr int kExportBarMax = 1000;

  private:
    TProgressBar& bar_;
    const int max_;
    const int position_;
    std::function<void()> ended_;
};

bool HasUnreadable(const kestrune::TScanOutcome& walk) {
    return !walk.unreadableFolders.empty() || !walk.unreadableFiles.empty();
}

// Takes a drop the window wants as the copy or link the source proposes, and a move as a copy
// where the source offers one, else as a link: never as a move, since a source that honours a move
// deletes what it dropped. False when the source offers neither a copy nor a link.
bool TakeAsCopy(QDropEvent& event) {
    Qt::DropAction action = event.proposedAction();
    if (action != Qt::CopyAction && action != Qt::LinkAction) {
        if (event.possibleActions().testFlag(Qt::CopyAction)) {
            action = Qt::CopyAction;
        } else if (event.possibleActions().testFlag(Qt::LinkAction)) {
            action = Qt::LinkAction;
        } else {
            return false;
        }
    }
    event.setDropAction(action);
    event.accept();
    return true;
}

// The arrow, over the busy cursor of an export, while the user is asked a question.
class TArrowCursor {
  public:
    TArrowCursor() { QApplication::setOverrideCursor(Qt::ArrowCursor); }
    ~TArrowCursor() { QApplication::restoreOverrideCursor(); }
    TArrowCursor(const TArrowCursor&) = delete;
    TArrowCursor& operator=(const TArrowCursor&) = delete;
};

int BarMaxFor(std::size_t entries) {
    // A before snapshot without files is valid (a patch may install into an empty folder);
    // its bar stands at 0 of 0 rather than below its minimum.
    if (entries == 0) return 0;
    return static_cast<int>(std::min<std::size_t>(entries - 1, INT_MAX));
}

}  // namespace

TForm2::TForm2(TDialogs& dialogs, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm2>()), dialogs_(dialogs) {
    ui->setupUi(this);
    // A frame the user can resize and minimise but not maximise: the controls keep their
    // designed places, so a maximised window would only be empty space.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    ApplyWindowFont(*this);

    connect(ui->btnReset, &QPushButton::clicked, this, &TForm2::btnResetClick);
    connect(ui->btnSelectFolder, &QPushButton::clicked, this, &TForm2::btnSelectFolderClick);
    connect(ui->btnFirstScan, &QPushButton::clicked, this, &TForm2::btnFirstScanClick);
    connect(ui->btnSecondScan, &QPushButton::clicked, this, &TForm2::btnSecondScanClick);
    connect(ui->btnExtract, &QPushButton::clicked, this, &TForm2::btnExtractClick);

    // Keys and the folder box's context menu only: nothing is added to the window's face.
    actSave = new QAction(QStringLiteral("Сохранить снимок…"), this);
    actSave->setObjectName(QStringLiteral("actSave"));
    actSave->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    actLoad = new QAction(QStringLiteral("Загрузить снимок…"), this);
    actLoad->setObjectName(QStringLiteral("actLoad"));
    actLoad->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    for (QAction* action : {actSave, actLoad}) {
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
    }
    connect(actSave, &QAction::triggered, this, &TForm2::actSaveTriggered);
    connect(actLoad, &QAction::triggered, this, &TForm2::actLoadTriggered);
    connect(ui->actSavePatch, &QAction::triggered, this, &TForm2::actSavePatchTriggered);
    ui->txtFolder->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->txtFolder, &QWidget::customContextMenuRequested, this,
            &TForm2::txtFolderContextMenu);

    setAcceptDrops(true);
    ui->txtFolder->installEventFilter(this);
    ui->Memo3->viewport()->installEventFilter(this);

    // "Выгрузить патч" waits for a line to export.
    connect(ui->Memo3, &QPlainTextEdit::textChanged, this, &TForm2::ShowPhase);

    CreateCompareCommands();
    FormCreate();
}

// The kept copy is written whole before the window goes.
TForm2::~TForm2() {
    Workflow.WaitForKeptCopy();
}

void TForm2::closeEvent(QCloseEvent* event) {
    // A scan is never cut short by closing: the window closes once the scan has ended. An export
    // is: its tick answers "stop" from now on, and the window closes once it has let go.
    if (Workflow.IsRunning()) {
        event->ignore();
        if (ExportMayStop()) On(TEvent::CloseAsked);
        return;
    }
    QWidget::closeEvent(event);
}

bool TForm2::ExportMayStop() {
    if (!TWorkflow::StopsOnClose(Workflow.Phase()) || Workflow.Deferred() != TDeferred::None)
        return true;
    if (asking_) return false;
    // Asked from the export's tick, which waits for the answer: the export stands still at that
    // tick (a large copy on its own thread goes on, but is not taken further), every button stays
    // disabled and the question's own event loop keeps the window live.
    asking_ = true;
    bool stop = false;
    {
        const TArrowCursor arrow;
        stop = dialogs_.AskYesNo(Workflow.Phase() == TPhase::Packing
                                     ? QStringLiteral("Сохранение патча не закончено. Прервать?")
                                     : QStringLiteral("Выгрузка не закончена. Прервать?"));
    }
    asking_ = false;
    // A termination signal meanwhile has put off a close of its own, and stops the export anyway.
    return stop || Workflow.Deferred() != TDeferred::None;
}

void TForm2::Terminate() {
    On(TEvent::TerminationAsked);
    // A close's question still up is dismissed: a termination does not wait for an answer.
    if (asking_) {
        if (auto* question = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            question->reject();
    }
    close();
}

void TForm2::showEvent(QShowEvent* event) {
    if (!centred_) {
        centred_ = true;
        if (const QScreen* shownOn = screen()) {
            move(shownOn->availableGeometry().center() - rect().center());
        }
    }
    QWidget::showEvent(event);
}

void TForm2::On(TEvent event) {
    Workflow.On(event);
    ShowPhase();
}

void TForm2::ShowPhase() {
    const TEnabled enabled = Workflow.Enabled(!ui->Memo3->document()->isEmpty(), !removed_.empty());
    ui->btnReset->setEnabled(enabled.reset);
    ui->btnFirstScan->setEnabled(enabled.firstScan);
    ui->btnSecondScan->setEnabled(enabled.secondScan);
    ui->btnExtract->setEnabled(enabled.extract);
    ui->actSavePatch->setEnabled(enabled.savePatch);
    ui->btnSelectFolder->setEnabled(enabled.selectFolder);
    actSave->setEnabled(enabled.save);
    actLoad->setEnabled(enabled.load);
    // The rule stays as it is while work runs: the running scan has taken its own.
    for (QAction* action : {actRuleStamp, actRuleTime, actRuleContent})
        action->setEnabled(enabled.chooseRule);
    actRemoved->setEnabled(enabled.removed);
}

void TForm2::Run(const std::function<void()>& body) {
    // A handler run by a tick of running work leaves what it puts off to the work's own handler.
    const bool nested = Workflow.IsRunning();
    try {
        body();
    } catch (const std::exception& error) {
        dialogs_.ShowError(ErrorBoxText(QString::fromUtf8(error.what())));
    } catch (...) {
        dialogs_.ShowError(ErrorBoxText(QStringLiteral("Unknown error")));
    }
    if (nested) return;
    switch (Workflow.TakeDeferred()) {
        case TDeferred::None:
            break;
        case TDeferred::Reset:
            Reset();
            break;
        case TDeferred::Close:
        case TDeferred::CloseNow:
            close();
            break;
    }
}

void TForm2::FormCreate() {
    Run([] { Workflow.Create(); });
    btnResetClick();
}

void TForm2::btnResetClick() {
    Run([this] {
        if (Workflow.IsRunning()) {
            On(TEvent::ResetAsked);  // carried out once the scan's handler has let go
            return;
        }
        Reset();
    });
}

void TForm2::Reset() {
    Workflow.Reset();
    ui->txtFolder->clear();
    ui->ProgressBar1->SetMax(100);
    ui->ProgressBar1->SetPosition(0);
    ui->Memo3->clear();
    shownNames_.Clear();
    ui->Memo3->setPlaceholderText(QString());
    removed_.clear();
    ShowPhase();
}

void TForm2::btnSelectFolderClick() {
    Run([this] {
        // The picker's answer stands even during a scan: the scan already holds its folder text.
        if (const auto folder = dialogs_.PickFolder(this, QStringLiteral("Выберите папку"))) {
            ui->txtFolder->setText(*folder);
        }
    });
}

bool TForm2::SayIfNoFolderGiven(const std::string& folder) {
    if (!folder.empty()) return false;
    dialogs_.ShowMessage(QStringLiteral("Сначала выберите папку."));
    return true;
}

bool TForm2::SayIfNotAFolder(const std::string& folder) {
    // Scanning a folder that is not there would record nothing and pass for a valid snapshot.
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return false;
    dialogs_.ShowMessage(QStringLiteral("Папка не найдена."));
    return true;
}

bool TForm2::WalkTick(kestrune::TTickReason reason) {
    if (reason == kestrune::TTickReason::Pulse) return ProcessEvents();
    TProgressBar& bar = *ui->ProgressBar1;
    // A bar of exactly 1000 (a before snapshot of 1001 files) is the one that 1000 files a tick
    // would fill at the first tick and then hold still through the whole second walk; it steps by
    // one and starts over instead, so it keeps showing that the walk goes on. Any other bar fills
    // by 1000 files a tick and stays full.
    if (bar.Max() == 1000) {
        bar.StepIt();
    } else {
        bar.StepBy(1000);
    }
    return ProcessEvents();
}

bool TForm2::CompareTick(kestrune::TTickReason reason) {
    if (reason == kestrune::TTickReason::Step) ui->ProgressBar1->StepBy(1000);
    return ProcessEvents();
}

bool TForm2::ProcessEvents() {
    QCoreApplication::processEvents();
    return !Workflow.MustStop();
}

bool TForm2::ExportTick(const kestrune::TExportProgress& progress) {
    // Each file weighs its bytes plus a share for its own handling, so that a list of many small
    // files and one of a few large ones both move the bar evenly.
    constexpr double kFileWeight = 64 * 1024;
    const double total = static_cast<double>(progress.bytesTotal) +
                         kFileWeight * static_cast<double>(progress.filesTotal);
    const double done = static_cast<double>(progress.bytesDone) +
                        kFileWeight * static_cast<double>(progress.filesDone);
    if (total > 0) {
        ui->ProgressBar1->StepTo(static_cast<int>(done / total * TExportScope::kExportBarMax));
    }
    // The export ticks after every line; a list of small files would spend more time processing
    // events than copying if every tick did. A few times a frame is enough to stay live.
    constexpr qint64 kEventIntervalMs = 5;
    if (!sinceEvents_.isValid() || sinceEvents_.elapsed() >= kEventIntervalMs) {
        QCoreApplication::processEvents();
        sinceEvents_.start();
    }
    return !Workflow.MustStop();
}

void TForm2::btnFirstScanClick() {
    Run([this] {
        const std::string folder = ui->txtFolder->text().toStdString();
        if (SayIfNoFolderGiven(folder) || SayIfNotAFolder(folder)) return;
        Workflow.StartFirstScan(folder);
        ShowPhase();
        // A first scan that fails part-way leaves no half snapshot: the window is ready to scan
        // again, with the folder box as it was.
        const TOnFailure recover([this] {
            Workflow.FailFirstScan();
            ShowPhase();
            ui->ProgressBar1->SetMax(100);
            ui->ProgressBar1->SetPosition(0);
        });
        SetBeforeRule(false);
        // Under the content rule the files are read for their digests on every core beside the
        // walk, as it records them.
        std::optional<kestrune::TDigester> digester;
        if (beforeRule_ == kestrune::TChangeRule::Content) digester.emplace(folder);
        std::size_t queued = 0;
        const auto queueRecorded = [&] {
            if (!digester) return;
            kestrune::QueueFilesToDigest(*digester, BeforeList, queued, BeforeList.Count());
            queued = BeforeList.Count();
        };
        const kestrune::TScanOutcome walk =
            kestrune::ScanFolder(folder, "*.*", BeforeList, [&](kestrune::TTickReason r) {
                queueRecorded();
                return WalkTick(r);
            });
        bool digested = true;
        if (digester && !walk.stopped) {
            queueRecorded();
            digested = kestrune::AwaitDigests(*digester, BeforeList,
                                              [this](std::uint64_t done, std::uint64_t all) {
                                                  return DigestTick(done, all);
                                              })
                           .has_value();
        }
        digester.reset();
        // The first scan is complete only once no later write can leave a file with the stamp it
        // recorded: a file rewritten in the slot of its recorded stamp would be missed. The window
        // goes on processing its events meanwhile.
        const bool waited =
            digested && kestrune::WaitOutRacyWrites(BeforeList, [this](std::chrono::nanoseconds) {
                return ProcessEvents();
            });
        ui->ProgressBar1->SetMax(BarMaxFor(FilesIn(BeforeList)));
        ui->ProgressBar1->SetPosition(0);
        Workflow.EndFirstScan(!walk.stopped && waited);
        ShowPhase();
        if (HasUnreadable(walk) && !Workflow.ClosePending()) {
            dialogs_.ShowMessage(
                UnreadableEntriesText(walk.unreadableFolders, walk.unreadableFiles));
        }
    });
}

void TForm2::btnSecondScanClick() {
    Run([this] {
        const std::string folder = ui->txtFolder->text().toStdString();
        if (SayIfNoFolderGiven(folder) || SayIfNotAFolder(folder)) return;
        Workflow.StartSecondScan(folder);
        ShowPhase();
        // A second scan that fails part-way goes back to the before snapshot, ready to scan again.
        const TOnFailure recover([this] {
            Workflow.FailSecondScan();
            ui->Memo3->clear();
            ShowPhase();
            ui->ProgressBar1->SetPosition(0);
        });
        // A scan repeated after "no change" starts from a clean list: that line is a message,
        // not a file's name.
        if (ui->Memo3->toPlainText() == kNoChange) ui->Memo3->clear();
        shownNames_.Clear();
        ui->Memo3->setPlaceholderText(QString());
        removed_.clear();
        std::vector<std::string> removed;

        kestrune::TScanOutcome walk;
        std::size_t listed = 0;
        std::vector<std::string> unlistable;
        // Under the content rule the files whose bytes the rule must read are queued at each of
        // the walk's ticks, as the walk records them, so that they are read beside the walk.
        std::optional<kestrune::TDigester> digester;
        if (beforeRule_ == kestrune::TChangeRule::Content) digester.emplace(folder);
        std::size_t compared = 0;  // the entries of AfterList looked at for the digester
        const auto queueRecorded = [&] {
            if (!digester) return;
            kestrune::QueueFilesToCompare(*digester, BeforeList, AfterList,
                                          std::exchange(compared, AfterList.Count()),
                                          AfterList.Count());
        };
        const bool finished = [&] {
            // The first files queued look up the before snapshot: its index is built here in
            // steps with the events processed between them, not all at once in the walk's first
            // tick, which on a million entries would hold the window for tens of milliseconds.
            if (digester && !BeforeList.BuildIndex([this] { return ProcessEvents(); }))
                return false;
            walk = kestrune::ScanFolder(folder, "*.*", AfterList, [&](kestrune::TTickReason r) {
                queueRecorded();
                return WalkTick(r);
            });
            if (walk.stopped) return false;
            if (digester) {
                // A file that cannot be read has no digest and is listed as changed.
                queueRecorded();
                ui->ProgressBar1->SetPosition(0);
                if (!kestrune::AwaitDigests(*digester, AfterList,
                                            [this](std::uint64_t done, std::uint64_t all) {
                                                return DigestTick(done, all);
                                            }))
                    return false;
                digester.reset();
            }
            ui->ProgressBar1->SetPosition(0);
            std::vector<std::string> found;
            TResultListWriter list(*ui->Memo3, shownNames_, AfterList);
            const kestrune::TCompareOutcome comparison = kestrune::Compare(
                BeforeList, AfterList, found,
                [&](kestrune::TTickReason r) {
                    return list.AppendAtTick(found, [this] { return ProcessEvents(); }) &&
                           CompareTick(r);
                },
                beforeRule_);
            if (comparison.stopped) return false;
            if (!list.AppendRest(found, [this] { return ProcessEvents(); })) return false;
            listed = list.Listed();
            unlistable = list.Unlistable();
            // Worked out now: a scan that lists nothing empties AfterList.
            return !kestrune::FindRemoved(
                        BeforeList, AfterList, removed,
                        [this](kestrune::TTickReason r) { return CompareTick(r); })
                        .stopped;
        }();
        if (!finished) {
            // By "Сброс" or a termination, which Run carries out on the way out.
            On(TEvent::NothingFound);
            return;
        }

        removed_ = std::move(removed);
        // The outcome is what the comparison found, not what the list holds: the user may have
        // typed into it meanwhile.
        if (listed == 0 && unlistable.empty()) {
            ui->Memo3->setPlainText(kNoChange);
            ui->ProgressBar1->SetPosition(0);
            Workflow.EndSecondScan(false);
            ShowPhase();
        } else {
            // Files changed even where none of them could be listed: the empty list then says
            // how many, the message below names them, and nothing is offered for export until
            // the user types a line.
            if (listed == 0) ui->Memo3->setPlaceholderText(UnlistableCountText(unlistable.size()));
            ui->txtFolder->clear();  // for the destination folder
            Workflow.EndSecondScan(true);
            ShowPhase();
        }
        if (Workflow.ClosePending()) return;
        if (HasUnreadable(walk)) {
            dialogs_.ShowMessage(
                UnreadableEntriesText(walk.unreadableFolders, walk.unreadableFiles));
        }
        if (!unlistable.empty()) dialogs_.ShowMessage(UnlistableFilesText(unlistable));
    });
}

void TForm2::btnExtractClick() {
    Run([this] {
        const std::string destination = ui->txtFolder->text().toStdString();
        if (SayIfNoFolderGiven(destination)) return;
        kestrune::TExportOutcome outcome;
        {
            const TBusyCursor busy;
            On(TEvent::ExportStarted);
            const TExportScope scope(*ui->ProgressBar1, [this] { On(TEvent::ExportEnded); });
            outcome = kestrune::ExportPatch(
                BaseFolder, destination,
                shownNames_.NamesOf(ResultListLines(*ui->Memo3->document())),
                [this](const kestrune::TExportProgress& progress) { return ExportTick(progress); });
        }
        if (outcome.stopped) return;  // by closing the window, which Run now carries out
        // The one failure that ends an export before its first copy is shown by the error box,
        // as an error that ends a handler is.
        if (outcome.error) {
            dialogs_.ShowError(ErrorBoxText(ExportErrorText(*outcome.error)));
            return;
        }
        if (!outcome.failures.empty()) dialogs_.ShowMessage(ExportFailuresText(outcome));
    });
}

void TForm2::actSavePatchTriggered() {
    Run([this] {
        if (!ui->actSavePatch->isEnabled()) return;
        // Beside the user's other files rather than in the tree the patch is cut from.
        const std::optional<QString> path = dialogs_.PickFileToSave(
            this, QStringLiteral("Сохранить патч одним файлом"),
            QDir::home().filePath(ProposedPatchName(BaseFolder)), PatchArchiveFilters());
        // The dialog processed events: a termination may have closed the window meanwhile.
        if (!path || !ui->actSavePatch->isEnabled() || Workflow.Deferred() != TDeferred::None)
            return;
        const std::string target = FileSystemPath(*path);
        const std::optional<kestrune::TPatchFormat> format =
            kestrune::PatchFormatOf(QFileInfo(*path).fileName().toStdString());
        if (!format) {
            dialogs_.ShowMessage(UnknownPatchFormatText(*path));
            return;
        }
        kestrune::TPackRequest request;
        request.root = BaseFolder;
        request.before = &BeforeList;
        request.lines = shownNames_.NamesOf(ResultListLines(*ui->Memo3->document()));
        // An empty line names nothing, as it copies nothing in an export: a blank line left by an
        // edit is no failure.
        std::erase(request.lines, std::string());
        request.removed = removed_;
        request.format = *format;
        TPatchSaveOutcome outcome;
        {
            const TBusyCursor busy;
            On(TEvent::PackStarted);
            const TExportScope scope(*ui->ProgressBar1, [this] { On(TEvent::PackEnded); });
            // The pack looks paths up in BeforeList on its own thread: the index is built here,
            // in steps between events, and stays as it is until the pack has let go.
            if (!BeforeList.BuildIndex([this] { return ProcessEvents(); })) return;
            outcome = SavePatch(
                target, std::move(request),
                [this](const kestrune::TExportProgress& progress) { return ExportTick(progress); });
        }
        if (outcome.pack.stopped) return;  // by closing the window, which Run now carries out
        // Nothing was saved: shown by the error box, as the one failure that ends an export.
        if (outcome.error != 0) {
            dialogs_.ShowError(ErrorBoxText(PatchSaveFailedText(*path, outcome.error, BaseFolder)));
            return;
        }
        if (outcome.pack.changed) {
            dialogs_.ShowError(ErrorBoxText(PatchChangedText(*path, outcome.pack.failures)));
            return;
        }
        if (!outcome.pack.failures.empty())
            dialogs_.ShowMessage(PackFailuresText(outcome.pack.failures, outcome.pack.packed));
    });
}

void TForm2::actSaveTriggered() {
    Run([this] {
        if (!actSave->isEnabled()) return;
        // Beside the user's other files rather than in the tree, where the second scan would
        // find it.
        const std::optional<QString> path = dialogs_.PickFileToSave(
            this, QStringLiteral("Сохранить снимок"),
            QDir::home().filePath(ProposedName(BeforeList.Tree())), kSnapshotFilter);
        if (!path) return;
        kestrune::TSnapshotSaveOutcome saved;
        {
            const TBusyCursor busy;
            saved = kestrune::SaveSnapshotFile(FileSystemPath(*path), BeforeList,
                                               [](kestrune::TTickReason) { return true; });
        }
        if (saved.error != 0) dialogs_.ShowMessage(SaveFailedText(*path, saved.error));
    });
}

void TForm2::actLoadTriggered() {
    Run([this] {
        if (!actLoad->isEnabled()) return;
        const QString kept = ShownPath(KeptCopyFolder());
        const std::optional<QString> path = dialogs_.PickFileToOpen(
            this, QStringLiteral("Загрузить снимок"),
            QFileInfo(kept).isDir() ? kept : QDir::homePath(), kSnapshotFilter);
        if (path) LoadBefore(*path);
    });
}

void TForm2::LoadBefore(const QString& path) {
    kestrune::TSnapshot loaded;
    kestrune::TSnapshotLoadOutcome outcome;
    {
        const TBusyCursor busy;
        outcome = kestrune::LoadSnapshotFile(FileSystemPath(path), loaded,
                                             [](kestrune::TTickReason) { return true; });
    }
    if (outcome.fault) {
        dialogs_.ShowMessage(LoadFailedText(path, outcome));
        return;
    }
    // Everything stays, digests included, so that the snapshot can be saved again as the file it
    // came from and compared by any rule.
    if (!Workflow.LoadBefore(std::move(loaded))) return;
    // A file that names no tree (one bsdtar wrote) leaves the folder box to the user.
    if (!BeforeList.Tree().empty()) ui->txtFolder->setText(ShownPath(BaseFolder));
    ui->ProgressBar1->SetMax(BarMaxFor(FilesIn(BeforeList)));
    ui->ProgressBar1->SetPosition(0);
    removed_.clear();
    ShowPhase();
    SetBeforeRule(true);
}

void TForm2::Open(const QString& path) {
    Run([this, &path] {
        if (QFileInfo(path).isDir()) {
            ui->txtFolder->setText(path);
        } else if (Workflow.Phase() == TPhase::Ready) {
            LoadBefore(path);
        }
    });
}

void TForm2::txtFolderContextMenu(const QPoint& position) {
    // Qt's own items first, then the two commands, enabled as their keys are.
    const std::unique_ptr<QMenu> menu(ui->txtFolder->createStandardContextMenu());
    menu->addSeparator();
    menu->addAction(actSave);
    menu->addAction(actLoad);
    menu->exec(ui->txtFolder->mapToGlobal(position));
}

std::optional<QString> TForm2::DroppedPath(const QMimeData* dropped) const {
    if (dropped == nullptr || !dropped->hasUrls() || dropped->urls().size() != 1)
        return std::nullopt;
    const QUrl url = dropped->urls().constFirst();
    if (!url.isLocalFile()) return std::nullopt;
    const QString path = url.toLocalFile();
    const QFileInfo info(path);
    if (info.isDir()) return path;
    // A snapshot file is taken only where Ctrl+O is enabled, and only by its name's suffix, so
    // that a file dropped by mistake is refused before it is read.
    if (info.isFile() && info.suffix().compare(QLatin1String("mtree"), Qt::CaseInsensitive) == 0 &&
        actLoad->isEnabled())
        return path;
    return std::nullopt;
}

void TForm2::dragEnterEvent(QDragEnterEvent* event) {
    dragMoveEvent(event);
}

void TForm2::dragMoveEvent(QDragMoveEvent* event) {
    if (!DroppedPath(event->mimeData()) || !TakeAsCopy(*event)) event->ignore();
}

void TForm2::dropEvent(QDropEvent* event) {
    const std::optional<QString> path = DroppedPath(event->mimeData());
    if (!path || !TakeAsCopy(*event)) {
        event->ignore();
        return;
    }
    Open(*path);
}

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop: {
            const auto* drop = static_cast<QDropEvent*>(event);
            if (drop->mimeData() == nullptr || !drop->mimeData()->hasUrls()) break;
            // Handled as the window's own: a folder or a snapshot file, or refused, never a
            // file's address typed into the control.
            if (event->type() == QEvent::Drop) {
                dropEvent(static_cast<QDropEvent*>(event));
            } else {
                dragMoveEvent(static_cast<QDragMoveEvent*>(event));
            }
            return true;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

void TForm2::CreateCompareCommands() {
    // Keys and Memo3's context menu only: nothing is added to the window's face.
    const auto command = [this](const char* name, const QString& text, QKeyCombination key) {
        auto* action = new QAction(text, this);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(QKeySequence(key));
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
        return action;
    };
    actRuleStamp = command("actRuleStamp", QStringLiteral("Сравнивать по отметке времени"),
                           Qt::CTRL | Qt::Key_1);
    actRuleTime = command("actRuleTime", QStringLiteral("Сравнивать по времени и размеру"),
                          Qt::CTRL | Qt::Key_2);
    actRuleContent = command("actRuleContent", QStringLiteral("Сравнивать по содержимому"),
                             Qt::CTRL | Qt::Key_3);
    auto* rules = new QActionGroup(this);
    chosenRule_ = StoredCompareRule();
    for (const auto& [action, rule] : {std::pair{actRuleStamp, kestrune::TChangeRule::Stamp},
                                       std::pair{actRuleTime, kestrune::TChangeRule::Time},
                                       std::pair{actRuleContent, kestrune::TChangeRule::Content}}) {
        action->setCheckable(true);
        action->setChecked(rule == chosenRule_);
        rules->addAction(action);
        connect(action, &QAction::triggered, this, [this, rule = rule] { RuleChosen(rule); });
    }
    actRemoved = command("actRemoved", QStringLiteral("Удалённые файлы…"), Qt::CTRL | Qt::Key_R);
    connect(actRemoved, &QAction::triggered, this, &TForm2::actRemovedTriggered);
    ui->Memo3->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->Memo3, &QWidget::customContextMenuRequested, this, &TForm2::Memo3ContextMenu);
}

void TForm2::RuleChosen(kestrune::TChangeRule rule) {
    Run([this, rule] {
        if (rule == chosenRule_) return;
        chosenRule_ = rule;
        StoreCompareRule(rule);
        if (Workflow.Phase() != TPhase::Ready && rule != beforeChoice_) {
            dialogs_.ShowMessage(
                QStringLiteral("Новое правило сравнения будет действовать со следующего сбора "
                               "информации о файлах или загрузки снимка."));
        }
    });
}

void TForm2::SetBeforeRule(bool loaded) {
    beforeChoice_ = chosenRule_;
    beforeRule_ = chosenRule_;
    // Without digests the bytes cannot be told apart; the exact time and size come closest.
    if (loaded && beforeRule_ == kestrune::TChangeRule::Content && !BeforeList.HasDigests()) {
        beforeRule_ = kestrune::TChangeRule::Time;
        dialogs_.ShowMessage(
            QStringLiteral("В снимке нет контрольных сумм: файлы будут "
                           "сравниваться по времени и размеру."));
    }
}

bool TForm2::DigestTick(std::uint64_t bytesDone, std::uint64_t bytesQueued) {
    TProgressBar& bar = *ui->ProgressBar1;
    if (bytesQueued > 0) {
        bar.SetPosition(bar.Min() + static_cast<int>(static_cast<double>(bytesDone) /
                                                     static_cast<double>(bytesQueued) *
                                                     (bar.Max() - bar.Min())));
    }
    return ProcessEvents();
}

void TForm2::Memo3ContextMenu(const QPoint& position) {
    // Qt's own items first, then the rules and the removed files, enabled as their keys are, and
    // the patch in one file, enabled as "Выгрузить патч".
    const std::unique_ptr<QMenu> menu(ui->Memo3->createStandardContextMenu(position));
    menu->setObjectName(QStringLiteral("mnuMemo3"));
    menu->addSeparator();
    menu->addAction(actRuleStamp);
    menu->addAction(actRuleTime);
    menu->addAction(actRuleContent);
    menu->addSeparator();
    menu->addAction(actRemoved);
    menu->addSeparator();
    menu->addAction(ui->actSavePatch);
    menu->exec(ui->Memo3->viewport()->mapToGlobal(position));
}

void TForm2::actRemovedTriggered() {
    Run([this] {
        if (!actRemoved->isEnabled()) return;
        QStringList names;
        names.reserve(static_cast<qsizetype>(removed_.size()));
        for (const std::string& name : removed_) names.push_back(DisplayName(name));
        dialogs_.ShowRemovedFiles(this, RemovedHeading(removed_), names, [this](QWidget* owner) {
            Run([this, owner] { SaveRemoved(owner); });
        });
    });
}

namespace {

// Writes all of `text` to `fd`.
kestrune::TResult<void> WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kestrune::Errno(errno);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

void TForm2::SaveRemoved(QWidget* owner) {
    const QString folder = QFileInfo(ShownPath(BeforeList.Tree())).fileName();
    const std::optional<QString> path = dialogs_.PickFileToSave(
        owner != nullptr ? owner : this, QStringLiteral("Сохранить список удалённых файлов"),
        QDir::home().filePath((folder.isEmpty() ? QString() : folder + QLatin1Char('-')) +
                              QStringLiteral("removed.txt")),
        QStringLiteral("Текстовые файлы (*.txt)"));
    if (!path) return;
    // One name a line, under its own bytes as the export takes a line: what `Kestrune changes
    // --removed -0` writes, with line ends. A name that no line can hold (it has a line break) is
    // left out and named.
    const auto fitsALine = [](const std::string& name) {
        const QString reading = NameReading(name);
        return std::none_of(reading.begin(), reading.end(),
                            [](QChar c) { return kestrune::IsLineBreak(c.unicode()); });
    };
    std::string text;
    std::vector<std::string> unlistable;
    for (const std::string& name : removed_) {
        if (fitsALine(name)) {
            text.append(name).push_back('\n');
        } else {
            unlistable.push_back(name);
        }
    }
    kestrune::TOutputFile output;
    kestrune::TResult<void> written = output.Open(FileSystemPath(*path));
    if (written) written = WriteAll(output.Descriptor(), text);
    if (written) written = output.Commit();
    if (!written) {
        dialogs_.ShowMessage(RemovedSaveFailedText(*path, written.error().error));
        return;
    }
    if (!unlistable.empty()) dialogs_.ShowMessage(UnlistableFilesText(unlistable));
}
