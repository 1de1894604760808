#include "openfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <sys/stat.h>

namespace TLN::Platform {

namespace {

// Field 22 of /proc/<pid>/stat, the start time since boot. Tells a process apart from a
// later one that got the same id. The command name (field 2) may itself hold spaces and
// parentheses, so the fields are counted after its last ")".
QByteArray startTime(const QString &pidDir)
{
    QFile stat(pidDir + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return {};
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // After the name come field 3 (state) onwards; the start time is field 22.
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

} // namespace

QList<ProcessHoldingFile> processesHoldingFile(const QString &filePath)
{
    QList<ProcessHoldingFile> result;
    struct stat target
    {
    };
    if (::stat(QFile::encodeName(filePath).constData(), &target) != 0)
        return result;

    const QDir proc(QStringLiteral("/proc"));
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const quint32 pid = entry.toUInt(&isPid);
        if (!isPid)
            continue;
        const QString pidDir = proc.filePath(entry);
        const QByteArray started = startTime(pidDir);
        if (started.isEmpty())
            continue;

        // Compare the files themselves, not their names: the path may have been reached
        // through a link, and the name may have changed since the file was opened.
        bool holds = false;
        const QString fdDir = pidDir + QStringLiteral("/fd");
        const QStringList fds = QDir(fdDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            struct stat st
            {
            };
            if (::stat(QFile::encodeName(fdDir + QLatin1Char('/') + fd).constData(), &st) == 0
                && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
                holds = true;
                break;
            }
        }
        if (!holds)
            continue;

        const QString executable = QFileInfo(pidDir + QStringLiteral("/exe")).symLinkTarget();
        const QString name = QFileInfo(executable).fileName();
        if (name.isEmpty() || startTime(pidDir) != started)
            continue;
        result.append({ pid, name });
    }
    std::sort(result.begin(), result.end(),
        [](const ProcessHoldingFile &a, const ProcessHoldingFile &b) { return a.processId < b.processId; });
    return result;
}

} // namespace TLN::Platform
