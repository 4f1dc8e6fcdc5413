// Times the window's path for the result list: the names found by a comparison handed to the
// window's result-list writer at every tick, 1000 more each time, with events processed after each
// as the comparison's ticks do, and read back block by block as the export does; beside it
// setPlainText of the same text. Then the window's two scans from end to end: a generated tree of
// --files files, the first scan and, once the tree is patched, the second, each from the click on
// its button to the buttons ready for the next step, beside one find of the tree in the same
// round. With --content-gib G (by default 1, or 4 for a million files), the two scans by the
// content rule on a tree of G GiB of real bytes, against sha256sum on every core and rsync
// -rlcn. Needs a Qt platform; the script runs it offscreen.
//
// Usage: kestrune_bench_window [--lines N] [--runs K] [--files N] [--content-gib G]

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ContentTree.h"
#include "Dialogs.h"
#include "Measure.h"
#include "ProcessLimits.h"
#include "ResultList.h"
#include "ShownNames.h"
#include "Snapshot.h"
#include "TForm2.h"
#include "Tree.h"

using namespace kestrune::bench;

namespace {

constexpr std::size_t kBatch = 1000;

std::unique_ptr<QPlainTextEdit> NewMemo() {
    auto memo = std::make_unique<QPlainTextEdit>();
    memo->setObjectName("Memo3");
    memo->resize(640, 400);
    memo->show();
    QApplication::processEvents();
    return memo;
}

void Print(const char* name, double value) {
    std::printf("%-28s %10.1f ms\n", name, value);
    std::fflush(stdout);
}

// The user behind the window's dialogs: every message is answered at once, and counted.
class TAnsweringDialogs final : public TUnattendedDialogs {
  public:
    void ShowMessage(const QString&) override { ++messages; }
    void ShowError(const QString&) override { ++messages; }
    int messages = 0;
};

// Clicks the button `name` of `form` and processes what the click left pending; the scan runs in
// the click's handler, which returns with the buttons set for the next step. The milliseconds
// from the click until then, or -1 when the button `ready` is not enabled by then.
double ClickUntilReady(TForm2& form, const char* name, const char* ready) {
    auto* button = form.findChild<QPushButton*>(QString::fromLatin1(name));
    auto* next = form.findChild<QPushButton*>(QString::fromLatin1(ready));
    const auto start = TClock::now();
    button->click();
    QApplication::processEvents();
    const double ms = MillisecondsSince(start);
    return next->isEnabled() ? ms : -1;
}

// The window's first and second scan of a generated tree of `files` files below `root`, by the
// stamp rule, against find.
void BenchScans(const std::string& root, std::size_t files, int runs) {
    const std::string tree = root + "/tree";
    const TTreePlan plan = PlanTree(files, 20240601);
    if (!GenerateTree(plan, tree)) return;
    std::printf("window_scan_files %zu folders %zu runs %d\n", plan.files.size(),
                plan.folders.size(), runs);
    const std::vector<std::string> find = {"find", tree, "-printf", "%P %T@\n"};
    std::vector<double> first, second, peer;
    bool ready = true;
    int messages = 0;
    for (int r = -1; r < runs; ++r) {  // round -1 warms up
        const double findMs = RunProcess(find);
        TAnsweringDialogs dialogs;
        TForm2 form(dialogs);
        form.findChild<QAction*>(QStringLiteral("actRuleStamp"))->trigger();
        form.show();
        QApplication::processEvents();
        form.findChild<QLineEdit*>(QStringLiteral("txtFolder"))
            ->setText(QString::fromStdString(tree));
        const double firstMs = ClickUntilReady(form, "btnFirstScan", "btnSecondScan");
        ApplyPatch(plan, tree);
        form.findChild<QLineEdit*>(QStringLiteral("txtFolder"))
            ->setText(QString::fromStdString(tree));
        const double secondMs = ClickUntilReady(form, "btnSecondScan", "btnExtract");
        RevertPatch(plan, tree);
        ready = ready && firstMs >= 0 && secondMs >= 0;
        messages += dialogs.messages;
        if (r < 0) continue;
        first.push_back(firstMs);
        second.push_back(secondMs);
        peer.push_back(findMs);
    }
    if (!ready) std::printf("note: a scan did not leave the next step's button enabled\n");
    if (messages > 0) std::printf("note: the scans showed %d messages\n", messages);
    Print("window_first_scan", Median(first));
    Print("window_second_scan", Median(second));
    Print("window_scan_find", Median(peer));
    std::printf("ratio window_first_scan_vs_find %.2f\n", MedianRatio(first, peer));
    std::printf("ratio window_second_scan_vs_find %.2f\n", MedianRatio(second, peer));
    RunProcess({"rm", "-rf", "--", tree});
}

// The window's two scans by the content rule on the content tree of `gib` GiB below `root`: the
// first scan, which reads every file for its digest on every core beside the walk, against find
// | xargs -n1 -P(cores) sha256sum, then the second scan of the patched tree, started from the
// snapshot the window kept of its first scan, against rsync -rlcn with an untouched copy; and what
// the window listed against what the patch really changed.
void BenchContentScans(const std::string& root, double gib, int runs) {
    const std::string tree = root + "/content", copy = root + "/content-copy";
    std::uint64_t bytes = 0;
    const std::vector<TContentFile> files = MakeContentTree(tree, gib, bytes);
    if (files.empty()) return;
    RunProcess({"cp", "-a", tree, copy});
    std::printf("window_content_files %zu bytes %llu\n", files.size(),
                static_cast<unsigned long long>(bytes));
    const std::vector<std::string> sha256sum = Sha256sumOnEveryCore(tree);
    const auto contentForm = [](TAnsweringDialogs& dialogs) {
        auto form = std::make_unique<TForm2>(dialogs);
        form->findChild<QAction*>(QStringLiteral("actRuleContent"))->trigger();
        form->show();
        QApplication::processEvents();
        return form;
    };
    const auto setFolder = [](TForm2& form, const std::string& folder) {
        form.findChild<QLineEdit*>(QStringLiteral("txtFolder"))
            ->setText(QString::fromStdString(folder));
    };
    std::vector<double> first, firstPeer, second, secondPeer;
    bool ready = true;
    int messages = 0;
    for (int r = -1; r < runs; ++r) {  // round -1 warms the cache
        const double peer = RunProcess(sha256sum);
        TAnsweringDialogs dialogs;
        const std::unique_ptr<TForm2> form = contentForm(dialogs);
        setFolder(*form, tree);
        const double ours = ClickUntilReady(*form, "btnFirstScan", "btnSecondScan");
        ready = ready && ours >= 0;
        messages += dialogs.messages;
        if (r < 0) continue;
        first.push_back(ours);
        firstPeer.push_back(peer);
    }
    // The kept copy of the last first scan, with its digests, is every round's before snapshot.
    const std::string before = root + "/state/kestrune/last-before.mtree";
    const std::set<std::string> truth = ApplyContentPatch(tree, files);
    const std::vector<std::string> rsync = {"rsync", "-rlcn", "--out-format=%n", tree + "/",
                                            copy + "/"};
    std::vector<std::string> listed;
    for (int r = -1; r < runs; ++r) {
        const double peer = RunProcess(rsync);
        TAnsweringDialogs dialogs;
        const std::unique_ptr<TForm2> form = contentForm(dialogs);
        form->Open(QString::fromStdString(before));
        const double ours = ClickUntilReady(*form, "btnSecondScan", "btnExtract");
        ready = ready && ours >= 0;
        messages += dialogs.messages;
        listed =
            ResultListLines(*form->findChild<QPlainTextEdit*>(QStringLiteral("Memo3"))->document());
        if (r < 0) continue;
        second.push_back(ours);
        secondPeer.push_back(peer);
    }
    if (!ready) std::printf("note: a scan did not leave the next step's button enabled\n");
    if (messages > 0) std::printf("note: the scans showed %d messages\n", messages);
    Print("window_first_scan_content", Median(first));
    Print("window_content_sha256sum", Median(firstPeer));
    Print("window_second_scan_content", Median(second));
    Print("window_content_rsync", Median(secondPeer));
    std::printf("ratio window_first_scan_content_vs_sha256sum %.2f\n",
                MedianRatio(first, firstPeer));
    std::printf("ratio window_second_scan_content_vs_rsync %.2f\n",
                MedianRatio(second, secondPeer));
    std::size_t found = 0, extra = 0;
    for (const std::string& name : listed) (truth.count(name) != 0 ? found : extra) += 1;
    std::printf("window_rule content changed %zu listed %zu missed %zu extra %zu\n", truth.size(),
                listed.size(), truth.size() - found, extra);
    std::fflush(stdout);
    RunProcess({"rm", "-rf", "--", tree, copy});
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // As the program does at start: the walk sizes what it keeps open from it.
    kestrune::RaiseOpenFileLimit();
    std::size_t count = 100000;
    std::size_t files = 0;
    double contentGib = -1;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--lines") count = std::strtoull(argv[i + 1], nullptr, 10);
        if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--files") files = std::strtoull(argv[i + 1], nullptr, 10);
        if (arg == "--content-gib") contentGib = std::strtod(argv[i + 1], nullptr);
    }
    // As the command line's figures have it: 1 GiB, and 4 for a tree of a million files.
    if (contentGib < 0) contentGib = files >= 1000000 ? 4 : files > 0 ? 1 : 0;

    // Names as the comparison finds them: relative paths of a generated tree.
    const TTreePlan plan = PlanTree(count, 20240601);
    std::vector<std::string> names;
    names.reserve(plan.files.size());
    for (const TPlannedFile& file : plan.files) {
        const std::string& folder = plan.folders[file.folder];
        names.push_back(folder.empty() ? file.name : folder + "/" + file.name);
    }
    std::printf("lines %zu batch %zu runs %d platform %s\n", names.size(), kBatch, runs,
                qPrintable(QApplication::platformName()));

    std::vector<double> append, set, readAppended, readSet;
    double longestBatch = 0;
    bool same = true;
    for (int r = -1; r < runs; ++r) {  // round -1 warms up
        {
            auto memo = NewMemo();
            const auto start = TClock::now();
            // As in the second scan: the comparison's found names grow by a batch between two
            // ticks, and every tick offers them to the list and processes events.
            std::vector<std::string> found;
            found.reserve(names.size());
            TShownNames shown;
            const kestrune::TSnapshot after;
            TResultListWriter list(*memo, shown, after);
            for (std::size_t first = 0; first < names.size(); first += kBatch) {
                const auto batchStart = TClock::now();
                const std::size_t last = std::min(names.size(), first + kBatch);
                found.insert(found.end(), names.begin() + static_cast<std::ptrdiff_t>(first),
                             names.begin() + static_cast<std::ptrdiff_t>(last));
                list.AppendAtTick(found, [] { return true; });
                QApplication::processEvents();
                if (r >= 0) longestBatch = std::max(longestBatch, MillisecondsSince(batchStart));
            }
            auto restStart = TClock::now();
            list.AppendRest(found, [&] {
                QApplication::processEvents();
                if (r >= 0) longestBatch = std::max(longestBatch, MillisecondsSince(restStart));
                restStart = TClock::now();
                return true;
            });
            QApplication::processEvents();
            if (r >= 0) longestBatch = std::max(longestBatch, MillisecondsSince(restStart));
            const double appendMs = MillisecondsSince(start);
            const auto readStart = TClock::now();
            const std::vector<std::string> back = ResultListLines(*memo->document());
            const double readMs = MillisecondsSince(readStart);
            same = same && back == names;
            if (r >= 0) {
                append.push_back(appendMs);
                readAppended.push_back(readMs);
            }
        }
        {
            auto memo = NewMemo();
            const auto start = TClock::now();
            QString text;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) text += QLatin1Char('\n');
                text += QString::fromStdString(names[i]);
            }
            memo->setPlainText(text);
            QApplication::processEvents();
            const double setMs = MillisecondsSince(start);
            const auto readStart = TClock::now();
            const std::vector<std::string> back = ResultListLines(*memo->document());
            const double readMs = MillisecondsSince(readStart);
            same = same && back == names;
            if (r >= 0) {
                set.push_back(setMs);
                readSet.push_back(readMs);
            }
        }
    }
    if (!same) std::printf("note: a read-back list differs from the names written\n");

    Print("result_list_append", Median(append));
    Print("result_list_setplaintext", Median(set));
    Print("result_list_read_appended", Median(readAppended));
    Print("result_list_read_set", Median(readSet));
    Print("result_list_longest_batch", longestBatch);
    std::printf("ratio result_list_vs_setplaintext %.2f\n", MedianRatio(append, set));
    std::vector<double> roundOurs, roundPeer;
    for (std::size_t i = 0; i < append.size(); ++i) {
        roundOurs.push_back(append[i] + readAppended[i]);
        roundPeer.push_back(set[i] + readSet[i]);
    }
    std::printf("ratio result_list_roundtrip_vs_setplaintext %.2f\n",
                MedianRatio(roundOurs, roundPeer));
    if (files == 0 && contentGib <= 0) return 0;

    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-bench-window.XXXXXX";
    if (!::mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    // The copy the window keeps of each first scan and the rule it is told to use go beside the
    // trees, not into the user's folders.
    ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(root + "/config"));
    if (files > 0) BenchScans(root, files, runs);
    if (contentGib > 0) BenchContentScans(root, contentGib, runs);
    RunProcess({"rm", "-rf", "--", root});
    return 0;
}
