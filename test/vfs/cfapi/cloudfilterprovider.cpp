// A provider in a process of its own, so that a test can kill it mid-fetch. It connects the sync
// root given (registered by the test), prints "connected", and answers fetches as its mode says:
// "whole" hands over the content, "half" hands over its first half, prints "half" and waits
// for good, "stall" prints "stalled" and waits until the fetch is cancelled. A line "quit" on
// its input disconnects and ends it. It dies with the test.
#include "platform/cloudfiles.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

using namespace TLN::Platform::CloudFiles;

namespace {

QByteArray mode;
std::atomic<bool> cancelled { false };

// The content every test file has: the same bytes the test expects.
QByteArray contentOf(qint64 size)
{
    QByteArray content(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        content[i] = char((i * 131 + 7) % 251);
    return content;
}

void transfer(const CallbackInfo *info, const QByteArray &block, qint64 offset)
{
    OperationInfo operation;
    operation.connectionKey = info->connectionKey;
    operation.transferKey = info->transferKey;
    TransferDataParameters parameters;
    parameters.buffer = block.constData();
    parameters.offset = offset;
    parameters.length = block.size();
    execute(operation, parameters);
}

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void onFetch(const CallbackInfo *info, const CallbackParameters *)
{
    const QByteArray content = contentOf(info->fileSize);
    const qint64 end = mode == "half" ? info->fileSize / 2 : mode == "stall" ? 0 : info->fileSize;
    for (qint64 offset = 0; offset < end; offset += 65536)
        transfer(info, content.mid(offset, qMin<qint64>(65536, end - offset)), offset);
    if (mode == "half") {
        say("half");
        for (;;)
            ::pause();
    }
    if (mode == "stall") {
        say("stalled");
        while (!cancelled)
            QThread::msleep(10);
        say("cancelled");
    }
}

void onCancel(const CallbackInfo *, const CallbackParameters *)
{
    cancelled = true;
}

const CallbackRegistration table[] = {
    { CallbackType::FetchData, onFetch },
    { CallbackType::CancelFetchData, onCancel },
    { CallbackType::None, nullptr },
};

} // namespace

int main(int argc, char *argv[])
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    mode = argv[2];
    if (argc > 3)
        setHeldOpenTimeout(std::atoi(argv[3]));
    ConnectionKey key = 0;
    const Status status = connectSyncRoot(QString::fromLocal8Bit(argv[1]), table, nullptr, ConnectFlag::RequireProcessInfo, &key);
    if (status != StatusCode::Success) {
        std::printf("failed %s\n", qPrintable(resultText(status)));
        return 1;
    }
    say("connected");
    char line[256];
    while (std::fgets(line, sizeof(line), stdin)) {
        if (std::strncmp(line, "quit", 4) == 0)
            break;
    }
    disconnectSyncRoot(key);
    std::fflush(stdout);
    ::_exit(0); // a fetch that still waits is cut with the process, as a program's end does
}
