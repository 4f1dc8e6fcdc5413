/*
 * Implements the window test helpers: fake dialogs that record each request and take scripted
 * answers from the front of their queues, a zero-interval timer probe, a runner for the built
 * program, and the TFormTest fixture. SetUp points XDG_STATE_HOME and QSettings at per-test
 * temporary folders before it builds and shows a TForm2 over the fake dialogs. Each scan or export
 * helper writes the folder box and then clicks the named button, so the window reads the path from
 * its own control. TearDown destroys the form first, then checks that the picker, file and
 * question answers were all used up.
 */
#include "FormDriver.h"

#include <QProcess>
#include <QSettings>
#include <QTest>

#include "ProgramState.h"

namespace kestrune::window_test {

void TFakeDialogs::ShowMessage(const QString& text) {
    messages.push_back(text);
}

void TFakeDialogs::ShowError(const QString& message) {
    errors.push_back(message);
}

namespace {

// The next of `answers`, taken from the front; a failure when there is none left. Taken apart
// into a flag and a text, which GCC 12 follows without a false warning.
std::optional<QString> NextAnswer(std::deque<std::optional<QString>>& answers, const char* asker) {
    // A dialog opened with no scripted answer fails the test but still returns nullopt, so the
    // window sees Cancel and the test goes on.
    if (answers.empty()) {
        ADD_FAILURE() << asker << " was opened unexpectedly";
        return std::nullopt;
    }
    const bool cancelled = !answers.front().has_value();
    const QString chosen = answers.front().value_or(QString());
    answers.pop_front();
    if (cancelled) return std::nullopt;
    return chosen;
}

}  // namespace

std::optional<QString> TFakeDialogs::PickFolder(QWidget* owner, const QString& title) {
    pickerOwners.push_back(owner);
    pickerTitles.push_back(title);
    return NextAnswer(pickerAnswers, "the folder picker");
}

std::optional<QString> TFakeDialogs::PickFileToOpen(QWidget* owner, const QString& title,
                                                    const QString& folder, const QString& filter) {
    fileAsks.push_back({false, title, folder, filter, owner});
    return NextAnswer(fileAnswers, "a file chooser");
}

std::optional<QString> TFakeDialogs::PickFileToSave(QWidget* owner, const QString& title,
                                                    const QString& proposed,
                                                    const QString& filter) {
    fileAsks.push_back({true, title, proposed, filter, owner});
    return NextAnswer(fileAnswers, "a file chooser");
}

bool TFakeDialogs::AskYesNo(const QString& question) {
    questions.push_back(question);
    // The question is recorded before whileAsked runs, and the answer is taken only afterwards, so
    // anything whileAsked triggers reaches the form while the question is still up.
    if (whileAsked) whileAsked();
    // When no answer is left, the question is treated as answered No.
    if (questionAnswers.empty()) {
        ADD_FAILURE() << "a question was asked unexpectedly: " << question.toStdString();
        return false;
    }
    const bool yes = questionAnswers.front();
    questionAnswers.pop_front();
    return yes;
}

void TFakeDialogs::ShowRemovedFiles(QWidget* owner, const QString& heading,
                                    const QStringList& names,
                                    const std::function<void(QWidget* owner)>& save) {
    removedShown.push_back({heading, names, owner});
    int saves = 0;
    // With no scripted count, saves stays 0 and the dialog closes without saving; otherwise save
    // runs that many times, each time with the same owner.
    if (!removedSaves.empty()) {
        saves = removedSaves.front();
        removedSaves.pop_front();
    }
    for (int i = 0; i < saves; ++i) save(owner);
}

TTickProbe::TTickProbe(std::function<void(int pass)> action) {
    // An interval of 0 fires on each pass of event processing; the first call gets pass 0, and the
    // timer stops when the probe is destroyed.
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout,
                     [this, action = std::move(action)] { action(passes_++); });
    timer_.start();
}

std::string RunProgram(const QStringList& args, int expectedStatus) {
    QProcess program;
    program.start(QStringLiteral(KESTRUNE_PROGRAM), args);
    // Waits at most 60 seconds; the program's standard error is printed only when the exit status
    // differs.
    EXPECT_TRUE(program.waitForFinished(60'000)) << "the program did not end";
    EXPECT_EQ(program.exitCode(), expectedStatus) << program.readAllStandardError().toStdString();
    return program.readAllStandardOutput().toStdString();
}

void UseConfigHome(const std::string& folder) {
    // Both formats are redirected, so user-scope settings go under `folder` whichever format the
    // window uses.
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(folder));
}

void TFormTest::SetUp() {
    ::setenv("XDG_STATE_HOME", stateHome.Root().c_str(), 1);
    UseConfigHome(configHome.Root());
    form = std::make_unique<TForm2>(dialogs);
    form->show();
}

void TFormTest::TearDown() {
    // The form is destroyed before XDG_STATE_HOME is unset, so its teardown still sees the test's
    // state folder.
    form.reset();
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_TRUE(dialogs.pickerAnswers.empty()) << "the folder picker was not opened as expected";
    EXPECT_TRUE(dialogs.fileAnswers.empty()) << "a file chooser was not opened as expected";
    EXPECT_TRUE(dialogs.questionAnswers.empty()) << "a question was not asked as expected";
}

void TFormTest::Press(Qt::Key key) {
    form->activateWindow();
    // If the window never becomes active, the assertion returns from Press without sending the
    // key.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTest::keyClick(form.get(), key, Qt::ControlModifier);
}

void TFormTest::Save(const std::string& path) {
    // The answer is queued before Ctrl+S, because the file chooser takes it from fileAnswers while
    // the shortcut runs.
    dialogs.fileAnswers.emplace_back(QString::fromStdString(path));
    Press(Qt::Key_S);
}

void TFormTest::Load(const std::string& path) {
    dialogs.fileAnswers.emplace_back(QString::fromStdString(path));
    Press(Qt::Key_O);
}

void TFormTest::Click(const char* name) {
    QTest::mouseClick(Button(name), Qt::LeftButton);
}

void TFormTest::FirstScan(const std::string& folder) {
    Folder()->setText(QString::fromStdString(folder));
    Click("btnFirstScan");
}

void TFormTest::SecondScan(const std::string& folder) {
    Folder()->setText(QString::fromStdString(folder));
    Click("btnSecondScan");
}

void TFormTest::Export(const std::string& destination) {
    Folder()->setText(QString::fromStdString(destination));
    Click("btnExtract");
}

std::vector<std::string> TFormTest::MemoLines() const {
    std::vector<std::string> lines;
    const QString text = Memo()->toPlainText();
    // Empty text yields no lines rather than one empty line; "a\nb\n" still yields three lines,
    // the last one empty.
    if (text.isEmpty()) return lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
    return lines;
}

std::string TFormTest::Buttons() const {
    std::string state;
    // The order is fixed: "1001" means btnReset and btnExtract are enabled and both scan buttons
    // are disabled.
    for (const char* name : {"btnReset", "btnFirstScan", "btnSecondScan", "btnExtract"}) {
        state += Button(name)->isEnabled() ? '1' : '0';
    }
    return state;
}

void TFormTest::ExpectStartState() const {
    EXPECT_EQ(Buttons(), "0100");
    EXPECT_TRUE(Button("btnSelectFolder")->isEnabled());
    EXPECT_TRUE(Folder()->text().isEmpty());
    EXPECT_TRUE(Memo()->document()->isEmpty());
    EXPECT_EQ(Bar()->Min(), 0);
    EXPECT_EQ(Bar()->Max(), 100);
    EXPECT_EQ(Bar()->Position(), 0);
    EXPECT_EQ(BeforeList.Count(), 0u);
    EXPECT_EQ(AfterList.Count(), 0u);
}

}  // namespace kestrune::window_test
