#pragma once

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QToolButton;

namespace TLN {

class ConflictSolver;

/// Shows the two versions of a conflict side by side and lets the user keep one or both; the
/// choice is carried out by a ConflictSolver when accepted. A failed choice keeps the dialog
/// open with the user's ticks intact.
class ConflictDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ConflictDialog(QWidget *parent = nullptr);

public Q_SLOTS:
    void setBaseFilename(const QString &baseFilename);
    void setLocalVersionFilename(const QString &localVersionFilename);
    void setRemoteVersionFilename(const QString &remoteVersionFilename);
    void accept() override;

private:
    struct VersionWidgets
    {
        QCheckBox *radio = nullptr;
        QToolButton *button = nullptr;
        QLabel *mtime = nullptr;
        QLabel *size = nullptr;
        QLabel *link = nullptr;
    };

    QWidget *buildGroup(const QString &prefix, const QString &title, VersionWidgets &widgets);
    void updateWidgets();
    void updateGroup(const VersionWidgets &widgets, const QString &path, const QString &linkText);
    void updateButtonState();

    QString _baseFilename;
    QLabel *_conflictMessage = nullptr;
    VersionWidgets _local;
    VersionWidgets _remote;
    QDialogButtonBox *_buttonBox = nullptr;
    ConflictSolver *_solver = nullptr;
};

} // namespace TLN
