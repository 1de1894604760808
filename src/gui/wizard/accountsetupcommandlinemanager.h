#pragma once

#include "vfs.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace TLN {

/// The options of an account set up from the command line. The options are parsed here already;
/// the set-up itself is a placeholder that the account wizard fills in later.
class AccountSetupCommandLineManager : public QObject
{
    Q_OBJECT
public:
    static AccountSetupCommandLineManager *instance();
    /// Schedules the singleton for deletion; the next instance() makes a new one.
    static void destroy();

    /// Consumes `option` and its value from `optionsIterator` when it is one of the account
    /// set-up options. A missing value (none, or one that begins with "--") sets `errorMessage`
    /// and returns false; any other option returns false with `errorMessage` left empty.
    bool parseCommandlineOption(const QString &option, QStringListIterator &optionsIterator, QString &errorMessage);
    bool isCommandLineParsed() const;
    /// Whether the new folder gets virtual files: "--isvfsenabled" with a non-zero number, or a mode
    /// named by "--vfsmode".
    bool isVfsEnabled() const { return _isVfsEnabled || _vfsMode != Vfs::Off; }
    /// The mode named by "--vfsmode"; Off when none was named.
    Vfs::Mode vfsMode() const { return _vfsMode; }

    QString userId() const { return _userId; }
    QUrl serverUrl() const { return _serverUrl; }
    QString remoteDirPath() const { return _remoteDirPath; }
    QString localDirPath() const { return _localDirPath; }

public Q_SLOTS:
    void setupAccountFromCommandLine();

private:
    AccountSetupCommandLineManager() = default;

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _remoteDirPath;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    Vfs::Mode _vfsMode = Vfs::Off;

    static AccountSetupCommandLineManager *_instance;
};

} // namespace TLN
