#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

namespace TLN {

/// A table of exclusion patterns with "Allow Deletion" marks, read from and written to one
/// exclusion list file.
class IgnoreListTableWidget : public QWidget
{
    Q_OBJECT
public:
    explicit IgnoreListTableWidget(QWidget *parent = nullptr);

    void loadPatternFile(const QString &file, bool readOnly = false);
    int appendPattern(const QString &pattern, bool deletable, bool readOnly);
    void setReadOnlyTooltip(const QString &tooltip) { _readOnlyTooltip = tooltip; }

    /// The file's lines as they would be written for the editable rows.
    QByteArray serializedPatterns() const;

public Q_SLOTS:
    void slotRemoveAllItems();
    /// Writes the editable rows; when the file cannot be written the user is warned and the old
    /// file stays whole. Either way every folder rediscovers the server tree at its next run.
    void slotWriteIgnoreFile(const QString &file);

private Q_SLOTS:
    void slotItemSelectionChanged();
    void slotRemoveCurrentItem();
    void slotAddPattern();

private:
    QString _readOnlyTooltip;
    QTableWidget *_tableWidget = nullptr;
    QPushButton *_addPushButton = nullptr;
    QPushButton *_removePushButton = nullptr;
    QPushButton *_removeAllPushButton = nullptr;
    QLabel *_descriptionLabel = nullptr;
};

} // namespace TLN
