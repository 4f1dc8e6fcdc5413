#include "FormDriver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <QTest>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "ProgramState.h"

namespace kestrune::window_test {

TTempFolder::TTempFolder() {
    char pattern[] = "/tmp/kestrune-window-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TTempFolder::~TTempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info != nullptr && info->result()->Failed()) {
        std::cerr << "kept the test folder " << path_ << "\n";
        return;
    }
    // Make every folder listable again, so that unreadable fixtures can be removed.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, error);
}

void WriteFile(const std::string& path, const std::string& contents, std::time_t mtime) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    SetMtime(path, mtime);
}

void SetMtime(const std::string& path, std::time_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("utimensat failed for " + path);
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void MakeFiles(const std::string& root, int count) {
    for (int i = 0; i < count; ++i) {
        WriteFile(root + "/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt");
    }
}

void TFakeDialogs::ShowMessage(const QString& text) {
    messages.push_back(text);
}

void TFakeDialogs::ShowError(const QString& message) {
    errors.push_back(message);
}

std::optional<QString> TFakeDialogs::PickFolder(QWidget* owner, const QString& title) {
    pickerOwners.push_back(owner);
    pickerTitles.push_back(title);
    if (pickerAnswers.empty()) {
        ADD_FAILURE() << "the folder picker was opened unexpectedly";
        return std::nullopt;
    }
    const bool cancelled = !pickerAnswers.front().has_value();
    const QString chosen = pickerAnswers.front().value_or(QString());
    pickerAnswers.pop_front();
    if (cancelled) return std::nullopt;
    return chosen;
}

TTickProbe::TTickProbe(std::function<void(int pass)> action) {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout,
                     [this, action = std::move(action)] { action(passes_++); });
    timer_.start();
}

void TFormTest::SetUp() {
    form = std::make_unique<TForm2>(dialogs);
    form->show();
}

void TFormTest::TearDown() {
    form.reset();
    EXPECT_TRUE(dialogs.pickerAnswers.empty()) << "the folder picker was not opened as expected";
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
    if (text.isEmpty()) return lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
    return lines;
}

std::string TFormTest::Buttons() const {
    std::string state;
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
