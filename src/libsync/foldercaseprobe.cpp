/*
 * Tests a folder's disk by experiment: ignoresCase() makes an empty file under a lower-case name,
 * looks for its upper-case spelling and deletes the file. Names in use are skipped, and a failure
 * to create the file counts as keeping case.
 */
#include "foldercaseprobe.h"

#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcCaseProbe, "corvath.sync.caseprobe", QtInfoMsg)

namespace TLN {

namespace {

// lstat() does not follow links, so a dangling link also counts as a taken name.
bool exists(const QByteArray &path)
{
    struct stat st
    {
    };
    return ::lstat(path.constData(), &st) == 0;
}

} // namespace

QString FolderCaseProbe::probeFileName(const QString &randomPart)
{
    return QStringLiteral(".case-probe-%1.tmp").arg(randomPart.toLower());
}

bool FolderCaseProbe::ignoresCase(const QString &folder)
{
    QString base = folder;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    // A few tries: a name already taken (a probe of another program's run) is not reused.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const QString name = probeFileName(QString::number(QRandomGenerator::global()->generate64(), 16));
        const QByteArray lower = QFile::encodeName(base + name);
        // Only the file name is upper-cased; the folder's path may lie on a disk that keeps case.
        const QByteArray upper = QFile::encodeName(base + name.toUpper());
        // An upper-case file already there would look like the probe itself.
        if (exists(lower) || exists(upper))
            continue;
        const int fd = ::open(lower.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            qCWarning(lcCaseProbe) << "Could not find out whether the disk of" << folder
                                   << "ignores letter case:" << qt_error_string(errno);
            return false;
        }
        ::close(fd);
        // Must run before unlink(), while the probe exists.
        const bool ignores = exists(upper);
        if (::unlink(lower.constData()) != 0)
            qCWarning(lcCaseProbe) << "Could not remove the probe file" << name << qt_error_string(errno);
        qCInfo(lcCaseProbe) << "The disk of" << folder << (ignores ? "ignores" : "keeps") << "letter case";
        return ignores;
    }
    qCWarning(lcCaseProbe) << "Could not find a free name to probe the disk of" << folder;
    return false;
}

} // namespace TLN
