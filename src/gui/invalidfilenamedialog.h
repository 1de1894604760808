#pragma once

#include "accountfwd.h"

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QNetworkReply;

namespace TLN {

class Folder;

/// Gives a file whose name the local system or the server refuses a new name: on the server by
/// a MOVE when the file is there (after checking the user may rename it), else locally. The
/// sync then picks the file up under its new name.
class InvalidFilenameDialog : public QDialog
{
    Q_OBJECT
public:
    /// `fileLocation` 1: the file exists only locally. `mode` 0: the name is not allowed on this
    /// system, 1: not allowed on the server.
    InvalidFilenameDialog(AccountPtr account, Folder *folder, QString filePath, int fileLocation, int mode,
        QWidget *parent = nullptr);

Q_SIGNALS:
    void acceptedInvalidName(const QString &filePath);

public Q_SLOTS:
    void useInvalidName();
    void accept() override;

private:
    void checkPermissions();
    void allowRenaming();
    bool processLeadingOrTrailingSpaces(const QString &name);
    void onFilenameLineEditTextChanged(const QString &text);
    void onNewNameChecked(QNetworkReply *reply, bool exists);
    void onOldNameChecked(QNetworkReply *reply, bool exists);
    void onMoveFinished();
    QString remotePath(const QString &relativePath) const;
    QString localPath(const QString &relativePath) const;
    static int httpStatus(QNetworkReply *reply);

    AccountPtr _account;
    Folder *_folder = nullptr;
    QString _filePath;
    QString _relativeFolder;
    QString _relativeFilePath;
    QString _originalFileName;
    QString _newFilename;
    QString _illegalCharacters;
    int _fileLocation = 0;

    QLabel *_descriptionLabel = nullptr;
    QLabel *_explanationLabel = nullptr;
    QLineEdit *_filenameLineEdit = nullptr;
    QLabel *_errorLabel = nullptr;
    QDialogButtonBox *_buttonBox = nullptr;
};

} // namespace TLN
