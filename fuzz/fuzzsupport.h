#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace TLN::Fuzz {

/// Silences the library's logging (it would dominate the run time) but turns a failed internal
/// assertion into a crash, so that the fuzzer reports the input that broke an invariant.
inline void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if ((type == QtCriticalMsg || type == QtFatalMsg) && message.startsWith(QLatin1String("ASSERT:"))) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        std::abort();
    }
    if (type == QtFatalMsg)
        std::abort();
}

/// The application object and message handler every target needs; call from LLVMFuzzerInitialize.
inline void initialize()
{
    qInstallMessageHandler(messageHandler);
    // Whatever the library writes to the user's folders lands in a private folder that is
    // removed on exit.
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/tolvane-fuzz-XXXXXX"));
    if (!home.isValid())
        std::abort();
    for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
             "TLN_MACHINE_REGISTRY_DIR" }) {
        const QString path = home.path() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(path);
        qputenv(name, path.toLocal8Bit());
    }
    static int argc = 1;
    static char name[] = "tolvane-fuzz";
    static char *argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

/// Splits the input at the first NUL byte: the head configures, the tail is the subject.
inline std::pair<QByteArray, QByteArray> splitAtNul(const QByteArray &input)
{
    const auto nul = input.indexOf('\0');
    if (nul < 0)
        return { input, QByteArray() };
    return { input.left(nul), input.mid(nul + 1) };
}

/// An anonymous in-memory file holding the given bytes, for parsers that only read from a path.
class MemoryFile
{
public:
    explicit MemoryFile(const QByteArray &content)
        : _fd(memfd_create("tolvane-fuzz", 0))
    {
        if (_fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        qsizetype written = 0;
        while (written < content.size()) {
            const auto n = ::write(_fd, content.constData() + written, content.size() - written);
            if (n <= 0) {
                std::perror("write");
                std::abort();
            }
            written += n;
        }
        ::lseek(_fd, 0, SEEK_SET);
    }
    ~MemoryFile() { ::close(_fd); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    [[nodiscard]] QString path() const { return QStringLiteral("/proc/self/fd/%1").arg(_fd); }

private:
    int _fd;
};

} // namespace TLN::Fuzz
