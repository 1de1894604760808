#pragma once

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace TLN {

/// Creates one new subfolder inside a local folder of a sync connection. Proposes a free name,
/// warns while the typed name exists, and reports the created folder; the sync picks it up.
class FolderCreationDialog : public QDialog
{
    Q_OBJECT
public:
    explicit FolderCreationDialog(const QString &destination, QWidget *parent = nullptr);

    /// Why `name` cannot be the name of a new folder (one path component), or empty when it can.
    static QString nameProblem(const QString &name);

Q_SIGNALS:
    void folderCreated(const QString &fullFolderPath);

public Q_SLOTS:
    void accept() override;

private Q_SLOTS:
    void slotNewFolderNameEditTextEdited();

private:
    void showError(const QString &text);

    QString _destination;
    QLineEdit *_nameEdit = nullptr;
    QLabel *_errorLabel = nullptr;
    QDialogButtonBox *_buttonBox = nullptr;
};

} // namespace TLN
