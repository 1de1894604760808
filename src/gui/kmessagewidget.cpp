#include "kmessagewidget.h"

#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>
#include <QVariantAnimation>

namespace {
constexpr int AnimationMs = 150;

QColor colourOf(KMessageWidget::MessageType type)
{
    switch (type) {
    case KMessageWidget::Positive:
        return QColor(39, 174, 96);
    case KMessageWidget::Warning:
        return QColor(246, 116, 0);
    case KMessageWidget::Error:
        return QColor(218, 68, 83);
    case KMessageWidget::Information:
        break;
    }
    return QColor(61, 174, 233);
}
} // namespace

KMessageWidget::KMessageWidget(QWidget *parent)
    : KMessageWidget(QString(), parent)
{ }

KMessageWidget::KMessageWidget(const QString &text, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("KMessageWidget"));
    // The text has the whole width beside the icon; the actions go in a row below it, so that a
    // long text with several actions still wraps into lines a window of the default size shows.
    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    _iconLabel = new QLabel(this);
    _iconLabel->setObjectName(QStringLiteral("messageIcon"));
    _iconLabel->hide();
    _textLabel = new QLabel(text, this);
    _textLabel->setObjectName(QStringLiteral("messageText"));
    _textLabel->setWordWrap(true);
    _textLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    _textLabel->setOpenExternalLinks(true);
    _textLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _buttonLayout = new QHBoxLayout;
    _buttonLayout->setContentsMargins(0, 0, 0, 0);
    _closeButton = new QToolButton(this);
    _closeButton->setObjectName(QStringLiteral("messageCloseButton"));
    _closeButton->setAutoRaise(true);
    _closeButton->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    _closeButton->setToolTip(tr("Close message"));
    connect(_closeButton, &QToolButton::clicked, this, &KMessageWidget::animatedHide);
    _buttonLayout->addStretch(1);
    layout->addWidget(_iconLabel, 0, 0, Qt::AlignTop);
    layout->addWidget(_textLabel, 0, 1);
    layout->addWidget(_closeButton, 0, 2, Qt::AlignTop);
    layout->addLayout(_buttonLayout, 1, 1);
    layout->setColumnStretch(1, 1);

    _animation = new QVariantAnimation(this);
    _animation->setDuration(AnimationMs);
    connect(_animation, &QVariantAnimation::valueChanged, this,
        [this](const QVariant &value) { setFixedHeight(value.toInt()); });
    connect(_animation, &QVariantAnimation::finished, this, [this] {
        // Give the layout its freedom back so that text changes can resize the bar again.
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
        if (_hiding) {
            QFrame::hide();
            Q_EMIT hideAnimationFinished();
        } else {
            Q_EMIT showAnimationFinished();
        }
    });
    applyStyle();
}

QString KMessageWidget::text() const
{
    return _textLabel->text();
}

bool KMessageWidget::isCloseButtonVisible() const
{
    return !_closeButton->isHidden();
}

bool KMessageWidget::isAnimationRunning() const
{
    return _animation->state() == QAbstractAnimation::Running;
}

QSize KMessageWidget::sizeHint() const
{
    ensurePolished();
    return QFrame::sizeHint();
}

QSize KMessageWidget::minimumSizeHint() const
{
    ensurePolished();
    return QFrame::minimumSizeHint();
}

void KMessageWidget::setText(const QString &text)
{
    _textLabel->setText(text);
    updateGeometry();
}

void KMessageWidget::setMessageType(MessageType type)
{
    _type = type;
    applyStyle();
}

void KMessageWidget::setCloseButtonVisible(bool visible)
{
    _closeButton->setVisible(visible);
}

void KMessageWidget::setIcon(const QIcon &icon)
{
    _icon = icon;
    const int size = style()->pixelMetric(QStyle::PM_ToolBarIconSize);
    _iconLabel->setPixmap(icon.pixmap(size, size));
    _iconLabel->setVisible(!icon.isNull());
}

void KMessageWidget::addAction(QAction *action)
{
    if (!action || _actions.contains(action))
        return;
    _actions.append(action);
    connect(action, &QObject::destroyed, this, [this, action] {
        _actions.removeAll(action);
        rebuildButtons();
    });
    rebuildButtons();
}

void KMessageWidget::removeAction(QAction *action)
{
    if (_actions.removeAll(action) > 0) {
        disconnect(action, &QObject::destroyed, this, nullptr);
        rebuildButtons();
    }
}

void KMessageWidget::clearActions()
{
    for (QAction *action : std::as_const(_actions))
        disconnect(action, &QObject::destroyed, this, nullptr);
    _actions.clear();
    rebuildButtons();
}

void KMessageWidget::rebuildButtons()
{
    // The stretch in front stays: the buttons line up at the right under the text.
    while (_buttonLayout->count() > 1) {
        QLayoutItem *item = _buttonLayout->takeAt(1);
        delete item->widget();
        delete item;
    }
    for (QAction *action : std::as_const(_actions)) {
        auto *button = new QToolButton(this);
        button->setObjectName(QStringLiteral("messageAction_") + action->objectName());
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        _buttonLayout->addWidget(button);
    }
}

void KMessageWidget::applyStyle()
{
    const QColor colour = colourOf(_type);
    QColor background = colour;
    background.setAlpha(50);
    setStyleSheet(QStringLiteral(
        "KMessageWidget { border: 1px solid %1; border-radius: 4px; background-color: rgba(%2, %3, %4, %5); }")
                      .arg(colour.name())
                      .arg(background.red())
                      .arg(background.green())
                      .arg(background.blue())
                      .arg(background.alpha()));
}

int KMessageWidget::fullHeight() const
{
    return qMax(heightForWidth(width() > 0 ? width() : sizeHint().width()), sizeHint().height());
}

void KMessageWidget::animatedShow()
{
    _hiding = false;
    if (!parentWidget() || !parentWidget()->isVisible()) {
        // Nothing on screen to animate: appear at once.
        _animation->stop();
        QFrame::show();
        Q_EMIT showAnimationFinished();
        return;
    }
    _animation->stop();
    const int target = fullHeight();
    setFixedHeight(0);
    QFrame::show();
    _animation->setStartValue(0);
    _animation->setEndValue(target);
    _animation->start();
}

void KMessageWidget::animatedHide()
{
    _hiding = true;
    if (!isVisible()) {
        _animation->stop();
        QFrame::hide();
        Q_EMIT hideAnimationFinished();
        return;
    }
    _animation->stop();
    _animation->setStartValue(height());
    _animation->setEndValue(0);
    _animation->start();
}
