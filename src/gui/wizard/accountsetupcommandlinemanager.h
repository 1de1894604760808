#pragma once

#include "vfs.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace TLN {

class AccountSetupFromCommandLineJob;

/// The options of an account set up from the command line; once they are complete,
/// `setupAccountFromCommandLine` hands them to an `AccountSetupFromCommandLineJob`.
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
    /// "--apppassword-file PATH" reads the app password from a file only its owner can read, or
    /// from standard input for "-", so that it is never on the command line.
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
    /// The app password given by "--apppassword", or read from "--apppassword-file".
    QString appPassword() const { return _appPassword; }
    /// Whether the set-up ends the program when it is done (a set-up in its own start), or
    /// leaves it running (one handed to the running instance).
    void setEndsProgram(bool value) { _endsProgram = value; }

Q_SIGNALS:
    /// A set-up began with `job`; emitted before the job takes its first step, so that its
    /// setupFinished can be followed from the start.
    void setupStarted(TLN::AccountSetupFromCommandLineJob *job);

public Q_SLOTS:
    void setupAccountFromCommandLine();

    /// Reads the app password from `source`: a file only its owner can read, or "-" for the
    /// first line of standard input. False with `error` set when it cannot be had safely.
    static bool readAppPassword(const QString &source, QString *password, QString *error);

private:
    AccountSetupCommandLineManager() = default;

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _remoteDirPath;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    Vfs::Mode _vfsMode = Vfs::Off;
    bool _endsProgram = true;

    static AccountSetupCommandLineManager *_instance;
};

} // namespace TLN
