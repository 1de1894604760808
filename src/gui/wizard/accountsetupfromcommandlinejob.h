#pragma once

#include "accountfwd.h"
#include "vfs.h"

#include <QObject>
#include <QString>
#include <QUrl>

namespace TLN {

class AccountState;
class PropfindJob;

/// Adds an account, and optionally its first sync folder, from command-line options: checks
/// that both are new, fetches the user's id, tests the credentials with a PROPFIND, registers
/// the account and its folder, and ends the program with exit code 0 (done) or 1 (failed).
class AccountSetupFromCommandLineJob : public QObject
{
    Q_OBJECT
public:
    AccountSetupFromCommandLineJob(QString appPassword, QString userId, QUrl serverUrl, QString localDirPath,
        Vfs::Mode vfsMode, QString remoteDirPath, QObject *parent = nullptr);

    void setEndsProgram(bool value) { _endsProgram = value; }

Q_SIGNALS:
    /// The set-up ended: `status` says how, as its log line does.
    void setupFinished(const QString &status, bool isFailure);

public Q_SLOTS:
    void handleAccountSetupFromCommandLine();

private Q_SLOTS:
    void checkLastModifiedWithPropfind();
    void accountSetupFromCommandLinePropfindHandleSuccess();
    void accountSetupFromCommandLinePropfindHandleFailure();
    void setupLocalSyncFolder(TLN::AccountState *accountState);
    void printAccountSetupFromCommandLineStatusAndExit(const QString &status, bool isFailure);
    void fetchUserName();

private:
    void finishAccountSetup(TLN::AccountState *accountState);
    /// "user@host", with ":port" for a port other than the scheme's usual one, as the account
    /// manager names accounts.
    QString accountId() const;
    /// Why the local folder cannot take the account's first folder; empty when it can.
    QString localFolderProblem() const;
    /// Why the virtual files mode asked for cannot be used here; empty when it can.
    QString vfsModeProblem() const;
    QString propfindFailureText(PropfindJob *job) const;
    /// Takes back what a failed set-up did to the local folder: the folder icon, and the folder
    /// itself where this set-up made it and it is still empty.
    void undoLocalFolder();

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _localDirPath;
    Vfs::Mode _vfsMode = Vfs::Off; // Off: the folder gets no virtual files
    QString _remoteDirPath;
    // A set-up of its own start ends the program with its outcome; one handed to a running
    // instance only reports it there.
    bool _endsProgram = true;
    AccountPtr _account;
    bool _madeLocalFolder = false;
    bool _linkedLocalFolder = false;
};

} // namespace TLN
