#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChangeRule.h"
#include "Export.h"
#include "Progress.h"
#include "ShownNames.h"
#include "Workflow.h"

class QAction;
class QDropEvent;
class QMimeData;
class TDialogs;

namespace Ui {
class TForm2;
}

// The program's only window and the workflow behind its buttons: the before scan, the after scan
// with its comparison into the result list Memo3, the export of the listed files, and the reset.
// The layout is TForm2.ui; the workflow's state, its phases and what is put off while work runs
// are the program's TWorkflow (ProgramState.h, Workflow.h), which the window renders.
//
// Everything runs on the window's thread but the writing of the kept copy, which only reads
// BeforeList; whatever changes BeforeList waits for it first. A scan processes pending events at
// every progress tick, so other handlers can run in the middle of it, but only those whose buttons
// the scan leaves enabled: "Сброс" during the second scan, which stops the scan at its next tick
// and then resets, Ctrl+S during the second scan, "..." and a dropped folder. The first scan ends
// only once no later write can keep a stamp it recorded (see RacyWrite.h), processing events while
// it waits, with its buttons still disabled. Closing the window during a scan waits for the scan
// to end. An export processes events too, with every button disabled; closing the window during an
// export asks first, the export waiting at that tick, and on Yes stops it, leaving each listed file
// copied whole or not at all, and then closes. The pack of the listed files into one archive
// («Сохранить патч одним файлом…» in Memo3's context menu) runs on a thread of its own, reading
// BeforeList, with the window processing events as during an export, and a close asks and stops
// it the same way, leaving no archive.
//
// A termination signal (see TerminationSignals.h) reaching Terminate() closes the window without
// waiting or asking: a running scan or export stops first, and a question up is dismissed.
//
// The before snapshot outlives the window as a snapshot file, the one the command line writes:
// Ctrl+S saves it once it is taken, Ctrl+O loads one in the Ready state (both also in the folder
// box's context menu), a file dropped on the window loads too, and every completed first scan is
// kept as well, without asking (KeptCopy.h). A folder dropped on the window fills the folder box.
// A drop is taken as a copy, or a link, never as a move, which the source would carry out by
// deleting what was dropped.
class TForm2 : public QWidget {
    Q_OBJECT

  public:
    // `dialogs` answers the message boxes, the folder picker and the file dialogs; it must outlive
    // the window.
    explicit TForm2(TDialogs& dialogs, QWidget* parent = nullptr);
    ~TForm2() override;

    // Closes the window as a termination signal asks: a running scan or export stops at its
    // next tick, then the window closes.
    void Terminate();

    // Opens what the program was started with, as a drop of it would: a folder fills the folder
    // box; any other path is loaded as the before snapshot, in the Ready state.
    void Open(const QString& path);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // Drops on the folder box and on Memo3 are the window's when they carry a file or folder,
    // rather than text for the control.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void btnResetClick();
    void FormCreate();
    void btnSelectFolderClick();
    void btnFirstScanClick();
    void btnSecondScanClick();
    void btnExtractClick();
    void actSaveTriggered();
    void actLoadTriggered();
    void txtFolderContextMenu(const QPoint& position);

    // Forwards `event` to the workflow (Workflow.h, which holds the phases, the table of their
    // moves and the action put off while work runs), then shows what it leaves enabled.
    void On(TEvent event);
    // Enables the buttons and the commands as the phase and the deferred action have them.
    void ShowPhase();

    // Runs a handler's body. An exception escaping it ends the body and is shown in the error
    // box; then, when the body did not run in the middle of other work, a reset or close that
    // was put off meanwhile is carried out.
    void Run(const std::function<void()>& body);

    void Reset();
    // Loads the snapshot file at `path` as the before snapshot; a file that does not load
    // changes nothing and is reported.
    void LoadBefore(const QString& path);
    // The one file or folder that `dropped` carries, if the window takes it now.
    std::optional<QString> DroppedPath(const QMimeData* dropped) const;
    // When the folder box was empty, tells the user so in a message box and returns true.
    bool SayIfNoFolderGiven(const std::string& folder);
    // When `folder` names no folder, tells the user so in a message box and returns true.
    bool SayIfNotAFolder(const std::string& folder);

    // The walk's and the comparison's progress ticks; both answer whether the scan goes on.
    bool WalkTick(kestrune::TTickReason reason);
    bool CompareTick(kestrune::TTickReason reason);
    // Lets the window handle what is pending; false once the scan must stop.
    bool ProcessEvents();
    // The export's tick: moves the bar through the export and processes events; false once the
    // window is being closed.
    bool ExportTick(const kestrune::TExportProgress& progress);

    // Whether a close during an export or a pack may stop it: true unless the user, asked,
    // answers No, or the question is already up. Only a close of the user's own, with nothing
    // put off, asks.
    bool ExportMayStop();

    // «Сохранить патч одним файлом…»: asks where, then packs the listed lines from BaseFolder
    // into that archive, with BeforeList as what they held before and the removed files, and
    // reports what was left out or why nothing was saved.
    void actSavePatchTriggered();

    std::unique_ptr<Ui::TForm2> ui;
    QAction* actSave;  // Ctrl+S: the before snapshot saved as a snapshot file
    QAction* actLoad;  // Ctrl+O: a snapshot file loaded as the before snapshot
    TDialogs& dialogs_;
    bool centred_ = false;
    QElapsedTimer sinceEvents_;  // since the export last processed events

    TShownNames shownNames_;  // the bytes behind the list's lines of names that are not UTF-8
    bool asking_ = false;     // the question of a close during an export is up

    // The rule of comparison and the files the patch removed, reached by keys and from Memo3's
    // context menu (after Qt's own items): Ctrl+1, Ctrl+2 and Ctrl+3 choose the stamp, time or
    // content rule, kept across restarts (CompareRuleSetting.h); Ctrl+R shows the removed files
    // once a second scan has found some. The rule a second scan compares by is the one in force
    // when the before snapshot was taken or loaded; under the content rule the first scan reads
    // every file for its digest beside the walk, and the second reads those of unchanged size.
    void CreateCompareCommands();
    void RuleChosen(kestrune::TChangeRule rule);
    void Memo3ContextMenu(const QPoint& position);
    void actRemovedTriggered();
    // Asks where to save the removed files' names, one a line, and writes them there.
    void SaveRemoved(QWidget* owner);
    // The digests' progress tick: the bar shows the share of bytes read; false once the scan
    // must stop.
    bool DigestTick(std::uint64_t bytesDone, std::uint64_t bytesQueued);
    // The rule the second scan compares BeforeList by: the content rule falls back to time and
    // size for a snapshot file without digests.
    void SetBeforeRule(bool loaded);

    QAction* actRuleStamp;    // Ctrl+1
    QAction* actRuleTime;     // Ctrl+2
    QAction* actRuleContent;  // Ctrl+3
    QAction* actRemoved;      // Ctrl+R: «Удалённые файлы…»
    kestrune::TChangeRule chosenRule_ = kestrune::TChangeRule::Stamp;    // the user's choice
    kestrune::TChangeRule beforeChoice_ = kestrune::TChangeRule::Stamp;  // chosen at BeforeList
    kestrune::TChangeRule beforeRule_ = kestrune::TChangeRule::Stamp;  // what the second scan uses
    // What the last second scan found removed, in the order of BeforeList; empty otherwise.
    std::vector<std::string> removed_;
};

// The program's main window, set by main().
extern TForm2* Form2;
