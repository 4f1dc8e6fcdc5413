// Times the window's path for the result list: the names found by a comparison handed to the
// window's result-list writer at every tick, 1000 more each time, with events processed after each
// as the comparison's ticks do, and read back block by block as the export does; beside it
// setPlainText of the same text. Needs a Qt platform; the script runs it offscreen.
//
// Usage: kestrune_bench_window [--lines N] [--runs K]

#include <QApplication>
#include <QPlainTextEdit>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Measure.h"
#include "ResultList.h"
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

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::size_t count = 100000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--lines") count = std::strtoull(argv[i + 1], nullptr, 10);
        if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }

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
            TResultListWriter list(*memo);
            for (std::size_t first = 0; first < names.size(); first += kBatch) {
                const auto batchStart = TClock::now();
                const std::size_t last = std::min(names.size(), first + kBatch);
                found.insert(found.end(), names.begin() + static_cast<std::ptrdiff_t>(first),
                             names.begin() + static_cast<std::ptrdiff_t>(last));
                list.AppendAtTick(found);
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
    return 0;
}
