// A 2 GiB text file (sparse, so it costs no disk) dropped onto the AI chat:
// the time of one drop, from the drop to the text in the input field, and the
// growth of the resident set over all drops. The screen's backend calls fail
// at once (no server), which the drop does not wait for.
#include "app/app_context.h"
#include "core/app_paths.h"
#include "screens/ai/ai_chat_screen.h"
#include "widgets/bottom_sheet.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>
#include <unistd.h>

namespace {

// The resident set now, in KiB.
long residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

void BM_ChatDropHugeFile(benchmark::State &run)
{
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir root;
    AppPaths::setRootForTesting(root.path());
    auto context = std::make_unique<AppContext>();

    const QString path = root.filePath(QStringLiteral("huge.log"));
    QFile huge(path);
    if (!huge.open(QIODevice::WriteOnly) || !huge.resize(2LL * 1024 * 1024 * 1024)) {
        run.SkipWithError("the sparse file could not be made");
        return;
    }
    huge.close();

    AiChatScreen screen;
    screen.resize(900, 680);
    screen.show();
    auto *input = screen.findChild<QPlainTextEdit *>(QStringLiteral("ai-input"));
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    // One drop first, so that what the first insertion sets up once is not counted as growth.
    screen._handleFileDrop({path});
    input->clear();
    QApplication::processEvents();

    const long before = residentKiB();
    qsizetype inserted = 0;
    for (auto _ : run) {
        screen._handleFileDrop({path});
        inserted = input->toPlainText().size();
        run.PauseTiming();
        input->clear();
        QApplication::processEvents();
        run.ResumeTiming();
    }
    run.counters["rssGrowthKiB"] = double(residentKiB() - before);
    run.counters["insertedChars"] = double(inserted);
}

} // namespace

BENCHMARK(BM_ChatDropHugeFile)->Unit(benchmark::kMillisecond)->Iterations(20);
