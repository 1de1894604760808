/*
 * Draws and measures the rows of the sync folder tree: a folder row is painted by hand, the
 * add-folder row as a push button, and the other rows by the base class. The row kind and the
 * texts come from the model's roles. sizeHint and paint work out the same margins from the same
 * font heights, so a change to the layout in one has to be made in the other too. Positions are
 * computed left to right and mirrored with QStyle::visualRect just before drawing. editorEvent
 * keeps the index under the held mouse button, which paint reads to show the add button pressed.
 */
#include "folderstatusdelegate.h"

#include "folderstatusmodel.h"
#include "theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace TLN {

namespace {
using Roles = FolderStatusModel;

// Qt can hold a separate font for each widget class, so the button's font is asked for by class
// name. Measuring and painting both use it; with two different fonts the label might not fit its
// button.
QFont pushButtonFont()
{
    return QApplication::font("QPushButton");
}
} // namespace

FolderStatusDelegate::FolderStatusDelegate()
{
    loadOptionsIcon();
}

QString FolderStatusDelegate::addFolderText()
{
    return tr("Add Folder Sync Connection");
}

// The icon is kept in a member instead of being built on every paint, so it has to be loaded again
// when the style changes.
void FolderStatusDelegate::loadOptionsIcon()
{
    _optionsIcon = Theme::createColorAwareIcon(QStringLiteral(":/client/theme/more.svg"));
}

void FolderStatusDelegate::slotStyleChanged()
{
    loadOptionsIcon();
}

// Makes the font of the folder's title line: bold and two units larger. A font set in pixels
// reports a point size of -1, so the size is raised in the unit it was set in: 10 pt becomes 12
// pt, 13 px becomes 15 px.
QFont FolderStatusDelegate::headerFont(const QFont &font)
{
    QFont f = font;
    f.setWeight(QFont::Bold);
    if (f.pointSize() > 0)
        f.setPointSize(f.pointSize() + 2);
    else
        f.setPixelSize(f.pixelSize() + 2);
    return f;
}

// Height of a folder row's fixed part, without the message boxes. With a text height of 16 and a
// title height of 20 the margins are 4 and 10, which gives 10 + 20 + 12 + 32 = 74. sizeHint,
// optionsButtonArea and messagesAreaRect share it, so they agree on where the boxes begin.
int FolderStatusDelegate::rootFolderHeightWithoutErrors(const QFontMetrics &fm, const QFontMetrics &aliasFm)
{
    const int aliasMargin = aliasFm.height() / 2;
    const int margin = fm.height() / 4;
    return aliasMargin + aliasFm.height() + 3 * margin + 2 * fm.height();
}

QSize FolderStatusDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QFont aliasFont = headerFont(option.font);
    const QFontMetrics fm(option.font);
    const QFontMetrics aliasFm(aliasFont);
    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    // An index of another model, such as a proxy, fails the cast and is then treated as a
    // subfolder row, which means standard size and look.
    const auto kind = model ? model->rowKind(index) : FolderStatusModel::RowKind::SubfolderRow;

    if (kind == FolderStatusModel::RowKind::AddFolderRow) {
        const QFontMetrics buttonFm(pushButtonFont());
        QStyleOptionButton opt;
        // Copies just the part common to all style options, such as state, rect and direction; the
        // button's own fields keep their defaults.
        static_cast<QStyleOption &>(opt) = option;
        opt.text = addFolderText();
        const QWidget *widget = option.widget;
        const QStyle *style = widget ? widget->style() : QApplication::style();
        // The extra title height becomes free space around the button, half above and half below,
        // because addFolderButtonRect centres it vertically.
        return style->sizeFromContents(QStyle::CT_PushButton, &opt, buttonFm.size(Qt::TextSingleLine, opt.text), widget)
            + QSize(0, aliasFm.height());
    }
    if (kind != FolderStatusModel::RowKind::FolderRow)
        return QStyledItemDelegate::sizeHint(option, index);

    int h = rootFolderHeightWithoutErrors(fm, aliasFm);
    const int margin = fm.height() / 4;
    // Each non-empty list becomes one box: a line per message, a margin inside at top and bottom,
    // and one margin of distance. Two errors at a text height of 16 add 12 + 32 = 44. drawTextBox
    // in paint has to use up the same space.
    for (int role : { int(Roles::ConflictMessagesRole), int(Roles::ErrorMessagesRole), int(Roles::InfoMessagesRole) }) {
        const QStringList lines = index.data(role).toStringList();
        if (!lines.isEmpty())
            h += 3 * margin + fm.height() * int(lines.size());
    }
    // No width is asked for, since paint shortens the texts to the width the row gets.
    return { 0, h };
}

void FolderStatusDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    if (index.data(Roles::AddButtonRole).toBool())
        opt.showDecorationSelected = false;
    // The base class goes first because it fills the background, and the rest is drawn over it.
    // For a folder row the model returns nothing for the display role, so no standard text appears
    // underneath.
    QStyledItemDelegate::paint(painter, opt, index);

    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    const auto kind = model ? model->rowKind(index) : FolderStatusModel::RowKind::SubfolderRow;
    const QWidget *widget = option.widget;
    const QStyle *style = widget ? widget->style() : QApplication::style();

    if (kind == FolderStatusModel::RowKind::AddFolderRow) {
        QStyleOptionButton button;
        static_cast<QStyleOption &>(button) = option;
        button.text = addFolderText();
        button.rect = addFolderButtonRect(option.rect, option.direction);
        button.state = option.state | QStyle::State_Raised;
        // The button looks pressed only while the mouse is over this enabled row and the press is
        // held on it. Dragging off the row raises it again, because editorEvent then stores
        // another index.
        if ((option.state & QStyle::State_Enabled) && (option.state & QStyle::State_MouseOver)
            && index == _pressedButtonIndex)
            button.state = (option.state & ~QStyle::State_Raised) | QStyle::State_Sunken;
        painter->save();
        painter->setFont(pushButtonFont());
        style->drawControl(QStyle::CE_PushButton, &button, painter, widget);
        painter->restore();
        return;
    }
    if (kind != FolderStatusModel::RowKind::FolderRow)
        return;

    painter->save();
    const QFont subFont = option.font;
    QFont progressFont = subFont;
    // A font set in pixels reports -1 here and keeps its size. The test also keeps the result
    // above zero, as setPointSize needs a positive value: 9 becomes 7, while 2 stays 2.
    if (progressFont.pointSize() > 2)
        progressFont.setPointSize(subFont.pointSize() - 2);
    const QFont aliasFont = headerFont(option.font);
    const QFontMetrics subFm(subFont);
    const QFontMetrics aliasFm(aliasFont);
    const int aliasMargin = aliasFm.height() / 2;
    const int margin = subFm.height() / 4;

    const QIcon statusIcon = qvariant_cast<QIcon>(index.data(Roles::StatusIconRole));
    const QString aliasText = index.data(Roles::RemotePathTextRole).toString();
    const QString pathText = index.data(Roles::LocalPathTextRole).toString();
    const QStringList conflictTexts = index.data(Roles::ConflictMessagesRole).toStringList();
    const QStringList errorTexts = index.data(Roles::ErrorMessagesRole).toStringList();
    const QStringList infoTexts = index.data(Roles::InfoMessagesRole).toStringList();
    const int overallPercent = index.data(Roles::OverallPercentRole).toInt();
    const QString overallString = index.data(Roles::OverallTextRole).toString();
    const QString itemString = index.data(Roles::ItemTextRole).toString();
    const int warningCount = index.data(Roles::WarningCountRole).toInt();
    const bool syncOngoing = index.data(Roles::SyncRunningRole).toBool();
    const bool connected = index.data(Roles::ConnectedRole).toBool();
    const QString headerText = index.data(Roles::HeaderTextRole).toString();

    QRect iconRect = option.rect;
    QRect aliasRect = option.rect;
    iconRect.setLeft(option.rect.left() + aliasMargin);
    iconRect.setTop(iconRect.top() + aliasMargin);

    aliasRect.setTop(aliasRect.top() + aliasMargin);
    aliasRect.setBottom(aliasRect.top() + aliasFm.height());
    aliasRect.setRight(aliasRect.right() - aliasMargin);

    QRect localPathRect = aliasRect;
    localPathRect.setTop(aliasRect.bottom() + margin);
    localPathRect.setBottom(localPathRect.top() + subFm.height());
    QRect remotePathRect = localPathRect;
    remotePathRect.setTop(localPathRect.bottom() + margin);
    remotePathRect.setBottom(remotePathRect.top() + subFm.height());

    // The icon spans the height from the title line to the third text line and is made square. Its
    // width is therefore known only now, which is why the left edges of the text lines are set
    // after this step.
    iconRect.setBottom(remotePathRect.bottom());
    iconRect.setWidth(iconRect.height());

    const int nextToIcon = iconRect.right() + aliasMargin;
    aliasRect.setLeft(nextToIcon);
    localPathRect.setLeft(nextToIcon);
    remotePathRect.setLeft(nextToIcon);

    const int iconSize = iconRect.width();
    const QIcon::Mode iconMode = connected ? QIcon::Normal : QIcon::Disabled;
    const QPixmap pm = statusIcon.pixmap(iconSize, iconSize, iconMode);
    painter->drawPixmap(QStyle::visualRect(option.direction, option.rect, iconRect).left(), iconRect.top(), pm);

    // The warning badge shows only during a running sync. It sits in the icon's lower left corner:
    // with the icon's bottom at 100 it covers the rows 83 to 98.
    if (warningCount > 0 && syncOngoing) {
        QRect warnRect;
        warnRect.setLeft(iconRect.left());
        warnRect.setTop(iconRect.bottom() - 17);
        warnRect.setWidth(16);
        warnRect.setHeight(16);
        const QIcon warnIcon(QStringLiteral(":/client/theme/warning"));
        const QPixmap warnPm = warnIcon.pixmap(16, 16, iconMode);
        warnRect = QStyle::visualRect(option.direction, option.rect, warnRect);
        painter->drawPixmap(QPoint(warnRect.left(), warnRect.top()), warnPm);
    }

    // A disabled row keeps the disabled colours even in an inactive window; the inactive group
    // replaces only the normal one.
    QPalette::ColorGroup cg = (option.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    if (cg == QPalette::Normal && !(option.state & QStyle::State_Active))
        cg = QPalette::Inactive;
    painter->setPen(
        option.palette.color(cg, (option.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));

    const QString elidedAlias = aliasFm.elidedText(aliasText, Qt::ElideRight, aliasRect.width());
    painter->setFont(aliasFont);
    painter->drawText(
        QStyle::visualRect(option.direction, option.rect, aliasRect), Qt::AlignLeft | Qt::AlignVCenter, elidedAlias);

    // Either text is enough to switch the row to progress display. The bar and its caption then
    // take the place of the two lines below the title.
    const bool showProgress = !overallString.isEmpty() || !itemString.isEmpty();
    if (!showProgress) {
        painter->setFont(subFont);
        // The rect names do not tell what is shown: localPathRect holds the header text, and
        // remotePathRect holds the local path.
        const QString elidedRemote = subFm.elidedText(headerText, Qt::ElideRight, localPathRect.width());
        painter->drawText(QStyle::visualRect(option.direction, option.rect, localPathRect),
            Qt::AlignLeft | Qt::AlignVCenter, elidedRemote);
        // Shortened in the middle, so that both the start of the path and its last folder stay
        // readable.
        const QString elidedPath = subFm.elidedText(pathText, Qt::ElideMiddle, remotePathRect.width());
        painter->drawText(QStyle::visualRect(option.direction, option.rect, remotePathRect),
            Qt::AlignLeft | Qt::AlignVCenter, elidedPath);
    }

    int h = iconRect.bottom() + margin;
    // Draws one box at the height h and then moves h below it, so the order of the calls is the
    // order of the boxes on screen. Boxes of absent messages take no space.
    auto drawTextBox = [&](const QStringList &texts, const QColor &color) {
        QRect rect = localPathRect;
        rect.setLeft(iconRect.left());
        rect.setTop(h);
        rect.setHeight(int(texts.count()) * subFm.height() + 2 * margin);
        rect.setRight(option.rect.right() - margin);
        painter->save();
        painter->setPen(QColor(0xaa, 0xaa, 0xaa));
        painter->setBrush(color);
        painter->drawRoundedRect(QStyle::visualRect(option.direction, option.rect, rect), 4, 4);
        painter->setPen(QColor(Qt::white));
        painter->setFont(subFont);
        QRect textRect(rect.left() + margin, rect.top() + margin, rect.width() - 2 * margin, subFm.height());
        // A long message is shortened and not wrapped, because sizeHint reserves exactly one line
        // for each message.
        for (const QString &eText : texts) {
            painter->drawText(QStyle::visualRect(option.direction, option.rect, textRect),
                Qt::AlignLeft | Qt::AlignVCenter, subFm.elidedText(eText, Qt::ElideRight, textRect.width()));
            textRect.translate(0, textRect.height());
        }
        painter->restore();
        h = rect.bottom() + margin;
    };
    if (!conflictTexts.isEmpty())
        drawTextBox(conflictTexts, QColor(0xba, 0xba, 0x4d));
    if (!errorTexts.isEmpty())
        drawTextBox(errorTexts, QColor(0xbb, 0x4d, 0x4d));
    if (!infoTexts.isEmpty())
        drawTextBox(infoTexts, QColor(0x4d, 0x4d, 0xba));

    // Only the width is used here, for a bar still laid out left to right, so the row's real
    // direction does not matter yet.
    const QRect optionsButton = optionsButtonArea(option.rect, Qt::LeftToRight);
    if (showProgress) {
        const int barHeight = 7;
        const QFontMetrics progressFm(progressFont);
        const int fileNameTextHeight = subFm.boundingRect(tr("File")).height();
        QRect pBRect;
        pBRect.setTop(localPathRect.top());
        pBRect.setLeft(nextToIcon);
        pBRect.setHeight(barHeight);
        // Ends the bar before the options button. With a right edge of 500, a start at 90, a title
        // margin of 10, a button 30 wide and a margin of 4, the bar is 500 - 90 - 10 - 30 - 8 =
        // 362 wide.
        pBRect.setWidth(option.rect.right() - nextToIcon - aliasMargin - optionsButton.width() - 2 * margin);

        QStyleOptionProgressBar pBarOpt;
        pBarOpt.state = QStyle::State_Horizontal;
        pBarOpt.minimum = 0;
        pBarOpt.maximum = 100;
        pBarOpt.progress = overallPercent;
        pBarOpt.rect = QStyle::visualRect(option.direction, option.rect, pBRect);
        style->drawControl(QStyle::CE_ProgressBar, &pBarOpt, painter, widget);

        QRect overallProgressRect;
        overallProgressRect.setTop(pBRect.bottom() + margin);
        overallProgressRect.setHeight(fileNameTextHeight);
        overallProgressRect.setLeft(pBRect.left());
        overallProgressRect.setWidth(pBRect.width());
        painter->setFont(progressFont);
        // The overall text only helps to switch the bar on; the caption is the item text or, when
        // that is empty, the header text.
        const QString text = itemString.isEmpty() ? headerText : itemString;
        painter->drawText(QStyle::visualRect(option.direction, option.rect, overallProgressRect),
            Qt::AlignLeft | Qt::AlignVCenter, progressFm.elidedText(text, Qt::ElideRight, overallProgressRect.width()));
    }
    // Undoes the pen and fonts set above before the button is drawn, so that they do not affect
    // it.
    painter->restore();

    QStyleOptionToolButton btnOpt;
    btnOpt.state = option.state;
    // Without this the button would take on the highlight or focus look of its row.
    btnOpt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    btnOpt.state |= QStyle::State_Raised;
    btnOpt.arrowType = Qt::NoArrow;
    btnOpt.subControls = QStyle::SC_ToolButton;
    btnOpt.rect = optionsButtonArea(option.rect, option.direction);
    btnOpt.icon = _optionsIcon;
    const int pm2 = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
    btnOpt.iconSize = QSize(pm2, pm2);
    QApplication::style()->drawComplexControl(QStyle::CC_ToolButton, &btnOpt, painter);
}

bool FolderStatusDelegate::editorEvent(
    QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option, const QModelIndex &index)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
        if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget)) {
            auto *me = static_cast<QMouseEvent *>(event);
            QModelIndex pressedIndex;
            // A move with no button held leaves the index invalid, so mere hovering clears an
            // earlier press.
            if (me->buttons())
                pressedIndex = view->indexAt(me->position().toPoint());
            if (_pressedButtonIndex != pressedIndex) {
                _pressedButtonIndex = pressedIndex;
                // Both the row left and the row entered can change their look, so the whole
                // viewport is repainted.
                view->viewport()->update();
            }
        }
        break;
    case QEvent::MouseButtonRelease:
        _pressedButtonIndex = QModelIndex();
        break;
    default:
        break;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

// Place of the options button inside a row, centred on the fixed part so that message boxes do not
// push it down. It measures with the application's default font, so it matches the painted row as
// long as the view uses that font. In a row from 0 to 499, with a button 30 wide and a spacing of
// 6, the left edge is 463; mirrored for right-to-left it is 7.
QRect FolderStatusDelegate::optionsButtonArea(QRect within, Qt::LayoutDirection direction)
{
    const QFont font;
    const QFont aliasFont = headerFont(font);
    const QFontMetrics fm(font);
    const QFontMetrics aliasFm(aliasFont);
    within.setHeight(rootFolderHeightWithoutErrors(fm, aliasFm));

    QStyleOptionToolButton opt;
    const int e = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
    opt.rect.setSize(QSize(e, e));
    const QSize size = QApplication::style()->sizeFromContents(QStyle::CT_ToolButton, &opt, opt.rect.size());

    const int margin = QApplication::style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    const QRect r(
        QPoint(within.right() - size.width() - margin, within.top() + within.height() / 2 - size.height() / 2), size);
    return QStyle::visualRect(direction, within, r);
}

QRect FolderStatusDelegate::addFolderButtonRect(QRect within, Qt::LayoutDirection direction)
{
    const QFontMetrics fm(pushButtonFont());
    QStyleOptionButton opt;
    opt.text = addFolderText();
    const QSize size
        = QApplication::style()->sizeFromContents(QStyle::CT_PushButton, &opt, fm.size(Qt::TextSingleLine, opt.text));
    const QRect r(QPoint(within.left(), within.top() + within.height() / 2 - size.height() / 2), size);
    return QStyle::visualRect(direction, within, r);
}

// The part of a folder row below its fixed block, where the message boxes are. For a row without
// messages, measured with the same font, the result is an empty rect.
QRect FolderStatusDelegate::messagesAreaRect(QRect within)
{
    const QFont font;
    const QFont aliasFont = headerFont(font);
    const QFontMetrics fm(font);
    const QFontMetrics aliasFm(aliasFont);
    within.setTop(within.top() + rootFolderHeightWithoutErrors(fm, aliasFm));
    return within;
}

} // namespace TLN
