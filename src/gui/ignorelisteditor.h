#pragma once

#include <QDialog>

class QAbstractButton;
class QCheckBox;
class QDialogButtonBox;

namespace TLN {

class IgnoreListTableWidget;

/// "Ignored Files Editor": the user's global exclusion list and the hidden-files option.
class IgnoreListEditor : public QDialog
{
    Q_OBJECT
public:
    explicit IgnoreListEditor(QWidget *parent = nullptr);

    void addBuiltInPatterns();

private Q_SLOTS:
    void slotRestoreDefaults(QAbstractButton *button);

private:
    IgnoreListTableWidget *_table = nullptr;
    QCheckBox *_syncHiddenFiles = nullptr;
    QDialogButtonBox *_buttonBox = nullptr;
};

} // namespace TLN
