#include "wizard/accountsetupcommandlinemanager.h"

#include "wizard/accountsetupfromcommandlinejob.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcAccountSetupCommandLineManager, "corvath.gui.accountsetupcommandlinemanager", QtInfoMsg)

AccountSetupCommandLineManager *AccountSetupCommandLineManager::_instance = nullptr;

AccountSetupCommandLineManager *AccountSetupCommandLineManager::instance()
{
    if (!_instance)
        _instance = new AccountSetupCommandLineManager;
    return _instance;
}

void AccountSetupCommandLineManager::destroy()
{
    if (_instance)
        _instance->deleteLater();
    _instance = nullptr;
}

bool AccountSetupCommandLineManager::parseCommandlineOption(
    const QString &option, QStringListIterator &optionsIterator, QString &errorMessage)
{
    const auto takeValue = [&optionsIterator](QString *value) {
        if (!optionsIterator.hasNext() || optionsIterator.peekNext().startsWith(QLatin1String("--")))
            return false;
        *value = optionsIterator.next();
        return true;
    };
    QString value;
    if (option == QLatin1String("--apppassword")) {
        if (!takeValue(&_appPassword)) {
            errorMessage = QStringLiteral("apppassword not specified");
            return false;
        }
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
        _serverUrl = QUrl::fromUserInput(value);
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
        _isVfsEnabled = value.toInt() != 0;
    } else if (option == QLatin1String("--vfsmode")) {
        if (!takeValue(&value)) {
            errorMessage = QStringLiteral("vfsmode not specified");
            return false;
        }
        const auto mode = Vfs::modeFromString(value);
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

bool AccountSetupCommandLineManager::isCommandLineParsed() const
{
    return !_appPassword.isEmpty() && !_userId.isEmpty() && _serverUrl.isValid();
}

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
        auto *job = new AccountSetupFromCommandLineJob(
            _appPassword, _userId, _serverUrl, _localDirPath, mode, _remoteDirPath, parent());
        job->handleAccountSetupFromCommandLine();
    } else {
        qCInfo(lcAccountSetupCommandLineManager)
            << "No account setup parameters have been found, or they are invalid. Proceed with normal startup...";
    }
    _appPassword.clear();
    _userId.clear();
    _serverUrl.clear();
    _remoteDirPath.clear();
    _localDirPath.clear();
    // Back to its starting value: options sent later by a second instance start afresh.
    _isVfsEnabled = false;
    _vfsMode = Vfs::Off;
}

} // namespace TLN
