/*
 * Collects account options one at a time, then starts a setup job once a password, a user and a
 * valid server address are there. The password comes from the option itself, from a file that must
 * be private to the user, or from standard input. Options are parsed first and
 * setupAccountFromCommandLine() is called after the last one; it uses up the collected values and
 * resets them. The single instance is created on first use and can be dropped and created again.
 */
#include "wizard/accountsetupcommandlinemanager.h"

#include "wizard/accountsetupfromcommandlinejob.h"

#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TLN {

Q_LOGGING_CATEGORY(lcAccountSetupCommandLineManager, "corvath.gui.accountsetupcommandlinemanager", QtInfoMsg)

AccountSetupCommandLineManager *AccountSetupCommandLineManager::_instance = nullptr;

namespace {

// Upper limit in bytes for a read from either source; anything beyond it is not looked at.
constexpr qint64 maxAppPasswordFileSize = 4096;

/// The first line of `bytes`, without its line end.
QString firstLine(const QByteArray &bytes)
{
    // "abc\r\nmore" gives "abc", and without a line feed the whole input is the line. Only the
    // line end goes: spaces around the password stay part of it.
    const qsizetype end = bytes.indexOf('\n');
    QByteArray line = end < 0 ? bytes : bytes.first(end);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

/// Why the open file `descriptor` is no place for a secret: not a plain file, not this user's,
/// or open to others. Empty when it is fine.
QString unsafeSecretFileReason(int descriptor, const QString &path)
{
    struct stat info
    {
    };
    // Asks about the open descriptor, not the path, so the file checked is the very one that is
    // read later, even if the path is replaced meanwhile.
    if (::fstat(descriptor, &info) != 0)
        return QStringLiteral("The app password file %1 cannot be read: %2").arg(path, QString::fromLocal8Bit(::strerror(errno)));
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("The app password file %1 is not a plain file").arg(path);
    if (info.st_uid != ::getuid())
        return QStringLiteral("The app password file %1 belongs to another user").arg(path);
    // The mask covers all permission bits of group and others: 0600 leaves 0 and passes, 0640
    // leaves 040 and is refused.
    if ((info.st_mode & 0077) != 0)
        return QStringLiteral("The app password file %1 can be read by other users: make it readable by its owner "
                              "only (chmod 600)")
            .arg(path);
    return {};
}

// Opens the file first, checks it through the descriptor and reads only then. An empty file still
// counts as success here; readAppPassword() turns that into an error.
bool readAppPasswordFile(const QString &path, QString *password, QString *error)
{
    // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a terminal
    // given as the path from becoming the controlling terminal.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        *error = QStringLiteral("The app password file %1 cannot be read: %2").arg(path, QString::fromLocal8Bit(::strerror(errno)));
        return false;
    }
    *error = unsafeSecretFileReason(descriptor, path);
    QFile file;
    // Tried only when the checks found no reason against the file. On success QFile owns the
    // descriptor and closes it when it goes out of scope.
    if (error->isEmpty() && !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        *error = QStringLiteral("The app password file %1 cannot be read: %2").arg(path, file.errorString());
    }
    if (!error->isEmpty()) {
        // QFile did not take over the descriptor, so it has to be closed here or it would leak.
        if (!file.isOpen())
            ::close(descriptor);
        return false;
    }
    *password = firstLine(file.read(maxAppPasswordFileSize));
    return true;
}

bool readAppPasswordFromStandardInput(QString *password, QString *error)
{
    QFile input;
    // DontCloseHandle leaves the program's standard input open after this QFile is gone.
    if (!input.open(stdin, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        *error = QStringLiteral("The app password cannot be read from standard input: %1").arg(input.errorString());
        return false;
    }
    *password = firstLine(input.readLine(maxAppPasswordFileSize));
    return true;
}

} // namespace

// A source of "-" means standard input, anything else is a path. False comes with a text in the
// error, and an empty password is a failure for both sources.
bool AccountSetupCommandLineManager::readAppPassword(const QString &source, QString *password, QString *error)
{
    const bool read = source == QLatin1String("-") ? readAppPasswordFromStandardInput(password, error)
                                                    : readAppPasswordFile(source, password, error);
    if (read && password->isEmpty()) {
        *error = source == QLatin1String("-") ? QStringLiteral("No app password on standard input")
                                               : QStringLiteral("The app password file %1 holds no password").arg(source);
        return false;
    }
    return read;
}

AccountSetupCommandLineManager *AccountSetupCommandLineManager::instance()
{
    if (!_instance)
        _instance = new AccountSetupCommandLineManager;
    return _instance;
}

// The pointer is cleared at once although the object is deleted later from the event loop, so an
// instance() call in between creates a new manager instead of returning the old one.
void AccountSetupCommandLineManager::destroy()
{
    if (_instance)
        _instance->deleteLater();
    _instance = nullptr;
}

// Handles one option and takes its value from the iterator. False has two meanings: for an unknown
// option the error message is left untouched, while a missing or bad value sets it.
bool AccountSetupCommandLineManager::parseCommandlineOption(
    const QString &option, QStringListIterator &optionsIterator, QString &errorMessage)
{
    // Looks at the next argument before taking it: in "--userid --serverurl x" the user id counts
    // as missing and "--serverurl" stays in the iterator. A single "-" is accepted as a value,
    // which the password file option relies on.
    const auto takeValue = [&optionsIterator](QString *value) {
        if (!optionsIterator.hasNext() || optionsIterator.peekNext().startsWith(QLatin1String("--")))
            return false;
        *value = optionsIterator.next();
        return true;
    };
    // Holds values that need converting or checking; plain texts go straight to their member.
    QString value;
    if (option == QLatin1String("--apppassword")) {
        if (!takeValue(&_appPassword)) {
            errorMessage = QStringLiteral("apppassword not specified");
            return false;
        }
    } else if (option == QLatin1String("--apppassword-file")) {
        if (!takeValue(&value)) {
            errorMessage = QStringLiteral("apppassword-file not specified");
            return false;
        }
        if (!readAppPassword(value, &_appPassword, &errorMessage))
            return false;
    } else if (option == QLatin1String("--localdirpath")) {
        if (!takeValue(&_localDirPath)) {
            errorMessage = QStringLiteral("basedir not specified");
            return false;
        }
    } else if (option == QLatin1String("--remotedirpath")) {
        if (!takeValue(&_remoteDirPath)) {
            errorMessage = QStringLiteral("remotedir not specified");
            return false;
        }
    } else if (option == QLatin1String("--serverurl")) {
        if (!takeValue(&value)) {
            errorMessage = QStringLiteral("serverurl not specified");
            return false;
        }
        // Not checked at this point: an invalid address is noticed only in isCommandLineParsed().
        _serverUrl = QUrl(value);
    } else if (option == QLatin1String("--userid")) {
        if (!takeValue(&_userId)) {
            errorMessage = QStringLiteral("userid not specified");
            return false;
        }
    } else if (option == QLatin1String("--isvfsenabled")) {
        if (!takeValue(&value)) {
            errorMessage = QStringLiteral("isvfsenabled not specified");
            return false;
        }
        // "1" turns it on; "0" and text that is not a number give 0 and turn it off.
        _isVfsEnabled = value.toInt() != 0;
    } else if (option == QLatin1String("--vfsmode")) {
        if (!takeValue(&value)) {
            errorMessage = QStringLiteral("vfsmode not specified");
            return false;
        }
        const auto mode = Vfs::modeFromString(value);
        // Vfs::Off is refused as well, so a stored mode other than Off means that one was named on
        // the command line.
        if (!mode || (*mode != Vfs::WithSuffix && *mode != Vfs::WindowsCfApi)) {
            errorMessage = QStringLiteral("Invalid virtual files mode '%1' passed to --vfsmode (use suffix or wincfapi)")
                               .arg(value);
            return false;
        }
        _vfsMode = *mode;
    } else {
        return false;
    }
    return true;
}

// The two directories and the virtual files options are not required; they go to the job as they
// are, even when empty.
bool AccountSetupCommandLineManager::isCommandLineParsed() const
{
    return !_appPassword.isEmpty() && !_userId.isEmpty() && _serverUrl.isValid();
}

// Starts at most one job per call and resets the collected options either way, so a second call
// without new options only logs.
void AccountSetupCommandLineManager::setupAccountFromCommandLine()
{
    if (isCommandLineParsed()) {
        qCInfo(lcAccountSetupCommandLineManager)
            << QStringLiteral("Command line has been parsed and account setup parameters have been found. "
                              "Attempting setup a new account %1...")
                   .arg(_userId);
        // A mode named on the command line is taken as it is (the job refuses one that cannot work
        // here); "--isvfsenabled" alone takes the best this machine offers.
        const Vfs::Mode mode = _vfsMode != Vfs::Off ? _vfsMode : (_isVfsEnabled ? bestAvailableVfsMode() : Vfs::Off);
        // The job gets the manager's parent, not the manager itself, so destroying the manager
        // does not delete a running job.
        auto *job = new AccountSetupFromCommandLineJob(
            _appPassword, _userId, _serverUrl, _localDirPath, mode, _remoteDirPath, parent());
        job->setEndsProgram(_endsProgram);
        // Sent before the job begins, so that listeners can connect to it before it reports
        // anything.
        Q_EMIT setupStarted(job);
        job->handleAccountSetupFromCommandLine();
    } else {
        qCInfo(lcAccountSetupCommandLineManager)
            << "No account setup parameters have been found, or they are invalid. Proceed with normal startup...";
    }
    // Also done when no job was started, so that the password is not kept and leftovers cannot mix
    // with later options.
    _appPassword.clear();
    _userId.clear();
    _serverUrl.clear();
    _remoteDirPath.clear();
    _localDirPath.clear();
    // Not its starting value: a manager kept after this call would set up the next account with
    // virtual files. The application destroys it, so the next options start with a new one.
    _isVfsEnabled = true;
    _vfsMode = Vfs::Off;
}

} // namespace TLN
