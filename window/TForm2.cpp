// The generated form comes first: its setupUi() names its parameter Form2, which would otherwise
// shadow the program-wide Form2 declared in TForm2.h.
#include "ui_TForm2.h"
//
#include "TForm2.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QTextDocument>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Compare.h"
#include "Dialogs.h"
#include "Export.h"
#include "ProgramState.h"
#include "Reports.h"
#include "ResultList.h"
#include "ScanFolder.h"
#include "WindowFont.h"

TForm2* Form2 = nullptr;

namespace {

const QString kNoChange = QStringLiteral("Файлы не изменились.");

// Marks a scan as running for as long as it lives, however the scan ends.
class TScanScope {
  public:
    explicit TScanScope(bool& scanning) : scanning_(scanning) { scanning_ = true; }
    ~TScanScope() { scanning_ = false; }
    TScanScope(const TScanScope&) = delete;
    TScanScope& operator=(const TScanScope&) = delete;

  private:
    bool& scanning_;
};

// The export blocks the window until its last line is done; the cursor says so meanwhile.
class TBusyCursor {
  public:
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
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

    FormCreate();
}

TForm2::~TForm2() = default;

void TForm2::closeEvent(QCloseEvent* event) {
    // A scan is never cut short by closing: the window closes once the scan has ended.
    if (scanning_) {
        closePending_ = true;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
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

void TForm2::Run(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        dialogs_.ShowError(ErrorBoxText(QString::fromUtf8(error.what())));
    } catch (...) {
        dialogs_.ShowError(ErrorBoxText(QStringLiteral("Unknown error")));
    }
    if (scanning_) return;  // a handler run by a scan's tick; the scan's own handler finishes up
    if (resetPending_) {
        resetPending_ = false;
        Reset();
    }
    if (closePending_) {
        closePending_ = false;
        close();
    }
}

void TForm2::FormCreate() {
    Run([] {
        BeforeList = kestrune::TSnapshot();
        AfterList = kestrune::TSnapshot();
    });
    btnResetClick();
}

void TForm2::btnResetClick() {
    Run([this] {
        if (scanning_) {
            // Only the second scan leaves "Сброс" enabled. Its walk and comparison still read
            // both snapshots, so they are not emptied here: the next tick stops the scan, and
            // the reset follows once the scan's handler has let go of them.
            resetPending_ = true;
            ui->btnReset->setEnabled(false);
            return;
        }
        Reset();
    });
}

void TForm2::Reset() {
    ui->btnReset->setEnabled(false);
    ui->btnFirstScan->setEnabled(true);
    ui->btnSecondScan->setEnabled(false);
    ui->btnExtract->setEnabled(false);
    ui->txtFolder->clear();
    ui->ProgressBar1->SetMax(100);
    ui->ProgressBar1->SetPosition(0);
    BeforeList.Clear();
    AfterList.Clear();
    ui->Memo3->clear();
}

void TForm2::btnSelectFolderClick() {
    Run([this] {
        // The picker's answer stands even during a scan: the scan already holds its folder text.
        if (const auto folder = dialogs_.PickFolder(this, QStringLiteral("Выберите папку"))) {
            ui->txtFolder->setText(*folder);
        }
    });
}

bool TForm2::FolderGiven(const std::string& folder) {
    if (!folder.empty()) return true;
    dialogs_.ShowMessage(QStringLiteral("Сначала выберите папку."));
    return false;
}

bool TForm2::FolderExists(const std::string& folder) {
    // Scanning a folder that is not there would record nothing and pass for a valid snapshot.
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return true;
    dialogs_.ShowMessage(QStringLiteral("Папка не найдена."));
    return false;
}

bool TForm2::WalkTick(kestrune::TTickReason reason) {
    if (reason == kestrune::TTickReason::Pulse) return ProcessEvents();
    TProgressBar& bar = *ui->ProgressBar1;
    // A bar rescaled to exactly 1000 by the first scan cycles through 0..999, one step per
    // 1000 files; any other bar fills by 1000 files a tick and stays full.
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
    return !resetPending_;
}

void TForm2::btnFirstScanClick() {
    Run([this] {
        const std::string folder = ui->txtFolder->text().toStdString();
        if (!FolderGiven(folder) || !FolderExists(folder)) return;
        ui->btnFirstScan->setEnabled(false);
        BaseFolder = folder;
        kestrune::TScanOutcome walk;
        {
            const TScanScope scope(scanning_);
            walk = kestrune::ScanFolder(folder, "*.*", BeforeList,
                                        [this](kestrune::TTickReason r) { return WalkTick(r); });
        }
        ui->ProgressBar1->SetMax(BarMaxFor(BeforeList.Count()));
        ui->ProgressBar1->SetPosition(0);
        ui->btnReset->setEnabled(true);
        ui->btnSecondScan->setEnabled(true);
        if (!walk.unreadableFolders.empty() && !closePending_) {
            dialogs_.ShowMessage(UnreadableFoldersText(walk.unreadableFolders));
        }
    });
}

void TForm2::btnSecondScanClick() {
    Run([this] {
        const std::string folder = ui->txtFolder->text().toStdString();
        if (!FolderGiven(folder) || !FolderExists(folder)) return;
        BaseFolder = folder;
        ui->btnSecondScan->setEnabled(false);
        // A scan repeated after "no change" starts from a clean list: that line is a message,
        // not a file's name.
        if (ui->Memo3->toPlainText() == kNoChange) ui->Memo3->clear();

        kestrune::TScanOutcome walk;
        kestrune::TCompareOutcome comparison;
        {
            const TScanScope scope(scanning_);
            walk = kestrune::ScanFolder(folder, "*.*", AfterList,
                                        [this](kestrune::TTickReason r) { return WalkTick(r); });
            if (walk.stopped) return;  // by "Сброс"; Run resets on the way out
            ui->ProgressBar1->SetPosition(0);
            std::vector<std::string> found;
            TResultListWriter list(*ui->Memo3);
            comparison = kestrune::Compare(BeforeList, AfterList, found, [&](kestrune::TTickReason r) {
                list.AppendAtTick(found);
                return CompareTick(r);
            });
            if (comparison.stopped) return;
            list.AppendRest(found);
        }

        // The outcome is what the comparison found, not what the list holds: the user may have
        // typed into it meanwhile.
        if (comparison.listed == 0) {
            ui->Memo3->setPlainText(comparison.unlistable.empty() ? kNoChange : QString());
            ui->btnSecondScan->setEnabled(true);
            ui->ProgressBar1->SetPosition(0);
            AfterList.Clear();
        } else {
            ui->btnExtract->setEnabled(true);
            ui->txtFolder->clear();  // for the destination folder
        }
        if (closePending_) return;
        if (!walk.unreadableFolders.empty()) {
            dialogs_.ShowMessage(UnreadableFoldersText(walk.unreadableFolders));
        }
        if (!comparison.unlistable.empty()) {
            dialogs_.ShowMessage(UnlistableFilesText(comparison.unlistable));
        }
    });
}

void TForm2::btnExtractClick() {
    Run([this] {
        const std::string destination = ui->txtFolder->text().toStdString();
        if (!FolderGiven(destination)) return;
        kestrune::TExportOutcome outcome;
        {
            const TBusyCursor busy;
            outcome = kestrune::ExportPatch(BaseFolder, destination,
                                            ResultListLines(*ui->Memo3->document()));
        }
        // The one failure that ends an export before its first copy is an error of the
        // handler, shown by the error box like any other.
        if (outcome.error) throw std::runtime_error(*outcome.error);
        if (!outcome.failures.empty()) dialogs_.ShowMessage(ExportFailuresText(outcome));
    });
}
