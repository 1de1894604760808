#pragma once

#include <QIcon>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

namespace TLN {

/// Paints a sync folder as a tall row (status icon, three text lines or a progress bar, coloured
/// message boxes, an options button) and the add-folder row as a push button; subfolder and
/// message rows keep the standard look.
class FolderStatusDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    FolderStatusDelegate();

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;

    static QFont headerFont(const QFont &font);
    static int rootFolderHeightWithoutErrors(const QFontMetrics &fm, const QFontMetrics &aliasFm);
    static QRect optionsButtonArea(QRect within, Qt::LayoutDirection direction);
    static QRect addFolderButtonRect(QRect within, Qt::LayoutDirection direction);
    static QRect messagesAreaRect(QRect within);

    bool isAddButtonPressed(const QModelIndex &index) const { return _pressedButtonIndex == index; }

public Q_SLOTS:
    void slotStyleChanged();

private:
    void loadOptionsIcon();
    static QString addFolderText();

    QPersistentModelIndex _pressedButtonIndex;
    QIcon _optionsIcon;
};

} // namespace TLN
