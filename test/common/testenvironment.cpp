#include "testenvironment.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <unistd.h>

namespace TLN::Test {

std::unique_ptr<QTemporaryDir> &TestEnvironment::root()
{
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}

void TestEnvironment::setUp()
{
    if (root())
        return;
    root() = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tln-test-XXXXXX"));
    const QString base = root()->path();
    const auto makeAndSet = [&base](const char *var, const QString &sub) {
        const QString path = base + sub;
        QDir().mkpath(path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(var, QFile::encodeName(path));
    };
    makeAndSet("HOME", QStringLiteral("/home"));
    makeAndSet("XDG_CONFIG_HOME", QStringLiteral("/home/.config"));
    makeAndSet("XDG_CACHE_HOME", QStringLiteral("/home/.cache"));
    makeAndSet("XDG_DATA_HOME", QStringLiteral("/home/.local/share"));
    makeAndSet("XDG_RUNTIME_DIR", QStringLiteral("/runtime"));
    // Machine-wide registry stand-in: a private folder instead of the system one.
    makeAndSet("TLN_MACHINE_REGISTRY_DIR", QStringLiteral("/machine"));
    // A cloud-files filter that a test starts ends with the test, even one that crashed.
    qputenv("TLN_CLOUDFILTER_EXIT_WITH_PID", QByteArray::number(qint64(::getpid())));
    // No test asks the real update server; those that check for updates name the test server's feed.
    qputenv("TLN_UPDATE_URL", "http://./");
    // A wizard makes the web engine, whose helper does not start as root with its sandbox.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

QString TestEnvironment::home()
{
    return root() ? root()->path() + QStringLiteral("/home") : QString();
}

QString TestEnvironment::makeTempDir(const QString &prefix)
{
    // A test that runs without the isolated environment still leaves nothing behind: its
    // folders live in one temporary folder of the process, removed when the process ends.
    static QTemporaryDir fallback(QDir::tempPath() + QStringLiteral("/tln-test-XXXXXX"));
    const QString base = root() ? QString(home() + QStringLiteral("/tmp/")) : QString(fallback.path() + QLatin1Char('/'));
    const QString path = base + prefix + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QDir().mkpath(path);
    return path;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

bool writeFileWithModTime(const QString &path, const QByteArray &data, qint64 mtime)
{
    if (!writeFile(path, data))
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadWrite)
        && file.setFileTime(QDateTime::fromSecsSinceEpoch(mtime), QFileDevice::FileModificationTime);
}

QMap<QString, QByteArray> filesBelow(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(root).relativeFilePath(it.next());
        if (!relative.section(QLatin1Char('/'), -1).startsWith(QLatin1String(".sync_")))
            files.insert(relative, readFile(root + QLatin1Char('/') + relative));
    }
    return files;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &c : data)
        c = char(generator.bounded(256));
    return data;
}

} // namespace TLN::Test
