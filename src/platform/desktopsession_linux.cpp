/*
 * Answers questions about the user's Linux session and manages its autostart entry. Environment
 * variables override several folders and programs, and an empty one counts as unset; otherwise the
 * XDG locations and xdg-open apply. Nothing is cached, so a changed variable takes effect at the
 * next call. Failures come back as an empty value or false, without a reason.
 */
#include "desktopsession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace TLN::Platform {

namespace {

// Quoting of one argument of an Exec line: double quotes around it, and a backslash before
// the characters that keep a meaning inside them.
QString quotedExecArgument(const QString &argument)
{
    // Two layers of escaping build up here, so their order counts: the loop adds its backslashes
    // first, and the later replace doubles them together with the argument's own. For example, a$b
    // becomes a\$b and then a\\$b, while a single backslash ends up as four.
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // The desktop-entry reader unescapes backslashes once more in string values, and a
    // percent sign would be read as a field code.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Keeps a value on one line of the entry; a line break in it would otherwise begin a new line,
// read as a key of its own.
QString singleLine(QString text)
{
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

} // namespace

QString currentUserName()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when it has no size to suggest, hence the fallback.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd pw
    {
    };
    struct passwd *found = nullptr;
    // A user without an entry yields 0 with `found` left null, so both are tested. The name points
    // into `buffer` and is copied before that goes.
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return qEnvironmentVariable("USER");
}

QString linksFolder()
{
    QString dir = qEnvironmentVariable("TLN_LINKS_DIR");
    if (dir.isEmpty()) {
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (data.isEmpty())
            return {};
        dir = data + QStringLiteral("/Brannock/Links");
    }
    if (!QDir().mkpath(dir))
        return {};
    return QDir::cleanPath(dir);
}

QRect taskbarGeometry()
{
    return {};
}

QString autostartEntryPath(const QString &appName)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/")
        + appName + QStringLiteral(".desktop");
}

QString systemAutostartEntryPath(const QString &appName)
{
    QString folder = qEnvironmentVariable("TLN_SYSTEM_AUTOSTART_DIR");
    if (folder.isEmpty())
        folder = QStringLiteral("/etc/xdg/autostart");
    return folder + QLatin1Char('/') + appName + QStringLiteral(".desktop");
}

bool writeAutostartEntry(const QString &appName, const QString &displayName, const QString &program)
{
    // The name becomes part of a path, so a slash could lead out of the autostart folder, as
    // "../x" would.
    if (appName.isEmpty() || appName.contains(QLatin1Char('/')))
        return false;
    const QString path = autostartEntryPath(appName);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const QString name = singleLine(displayName.isEmpty() ? appName : displayName);
    // Both values go in through one arg() call, so a display name that contains "%2" keeps it
    // instead of receiving the program.
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nTerminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(name, singleLine(quotedExecArgument(program)));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = text.toUtf8();
    // commit() runs only after a full write; otherwise QSaveFile drops its temporary file and an
    // earlier entry stays intact.
    return file.write(bytes) == bytes.size() && file.commit();
}

bool removeAutostartEntry(const QString &appName)
{
    if (appName.isEmpty() || appName.contains(QLatin1Char('/')))
        return false;
    const QString path = autostartEntryPath(appName);
    return !QFileInfo::exists(path) || QFile::remove(path);
}

bool showInFileManager(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    // File managers differ in how they select a file; opening its folder works everywhere.
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    QString program = qEnvironmentVariable("TLN_FILE_MANAGER");
    if (program.isEmpty())
        program = QStringLiteral("xdg-open");
    return QProcess::startDetached(program, { folder });
}

bool openWithDefaultApplication(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    QString program = qEnvironmentVariable("TLN_DEFAULT_APPLICATION");
    if (program.isEmpty())
        program = QStringLiteral("xdg-open");
    // The viewer outlives us and must not hold our output open (a caller reading it would wait
    // for the viewer to end).
    QProcess process;
    process.setProgram(program);
    // An absolute path starts with a slash, so a file named "-x" cannot be taken for an option.
    process.setArguments({ info.absoluteFilePath() });
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

bool isWindows11OrLater()
{
    return false;
}

} // namespace TLN::Platform
