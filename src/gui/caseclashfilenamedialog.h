#pragma once

#include "accountfwd.h"
#include "caseclashconflictsolver.h"

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace TLN {

class Folder;

/// Resolves a case clash the user sees in the activity list: the server entry that could not
/// be kept under its own name here gets a new name on the server, and the local case-clash copy
/// goes, so that the next sync brings both files down side by side.
class CaseClashFilenameDialog : public QDialog
{
    Q_OBJECT
public:
    /// `filePath`: full local path of the file under the clashing name; `conflictTaggedPath`: the
    /// full local path of its case-clash copy.
    CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &filePath,
        const QString &conflictTaggedPath, QWidget *parent = nullptr);

    /// The name OK asked for, relative to the sync folder; empty before OK.
    [[nodiscard]] QString newFilename() const { return _newFilename; }

    /// The file of the same folder that differs from `filePath` in letter case only; empty when
    /// there is none. Only that folder is looked at: a twin elsewhere does not clash.
    static QString findExistingTwin(const QString &filePath);

Q_SIGNALS:
    void successfulRename(const QString &filePath);

public Q_SLOTS:
    void updateFileWidgetGroup(const QString &filePath, const QString &linkText, QLabel *filenameLabel,
        QLabel *linkLabel, QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const;
    void accept() override;

private:
    struct Group
    {
        QLabel *filename = nullptr;
        QToolButton *button = nullptr;
        QLabel *mtime = nullptr;
        QLabel *size = nullptr;
        QLabel *link = nullptr;
    };
    QWidget *buildGroup(const QString &prefix, const QString &heading, const char *headingName, Group &group);
    void onFilenameLineEditTextChanged(const QString &text);
    void onAllowedToRenameChanged();
    void removeNoButton();

    CaseClashConflictSolver _solver;
    AccountPtr _account;
    Folder *_folder = nullptr;
    QString _filePath;
    QString _existingFilePath;
    QString _conflictTaggedPath;
    QString _relativeFolder;
    QString _relativeFilePath;
    QString _newFilename;

    QLabel *_descriptionLabel = nullptr;
    QLabel *_explanationLabel = nullptr;
    Group _local;
    Group _remote;
    QLineEdit *_filenameLineEdit = nullptr;
    QLabel *_errorLabel = nullptr;
    QDialogButtonBox *_buttonBox = nullptr;
};

} // namespace TLN
