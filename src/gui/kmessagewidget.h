#pragma once

#include <QFrame>
#include <QIcon>

class QHBoxLayout;
class QLabel;
class QToolButton;
class QVariantAnimation;

/// An inline message bar: a coloured frame with an icon, a text, action buttons and a close
/// button, that slides open and closed. The account page shows end-to-end encryption notices in it.
class KMessageWidget : public QFrame
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
    Q_PROPERTY(MessageType messageType READ messageType WRITE setMessageType)
    Q_PROPERTY(bool closeButtonVisible READ isCloseButtonVisible WRITE setCloseButtonVisible)
public:
    enum MessageType { Positive, Information, Warning, Error };
    Q_ENUM(MessageType)

    explicit KMessageWidget(QWidget *parent = nullptr);
    explicit KMessageWidget(const QString &text, QWidget *parent = nullptr);

    QString text() const;
    MessageType messageType() const { return _type; }
    bool isCloseButtonVisible() const;
    QIcon icon() const { return _icon; }
    bool isAnimationRunning() const;
    /// The action buttons in the order the actions were added.
    QList<QAction *> actions() const { return _actions; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

public Q_SLOTS:
    void setText(const QString &text);
    void setMessageType(MessageType type);
    void setCloseButtonVisible(bool visible);
    void setIcon(const QIcon &icon);
    void addAction(QAction *action);
    void removeAction(QAction *action);
    void clearActions();
    /// Shows the bar, growing it from zero height when it is visible on screen.
    void animatedShow();
    /// Hides the bar, shrinking it to zero height first when it is visible on screen.
    void animatedHide();

Q_SIGNALS:
    void hideAnimationFinished();
    void showAnimationFinished();

private:
    void rebuildButtons();
    void applyStyle();
    int fullHeight() const;

    MessageType _type = Information;
    QIcon _icon;
    QList<QAction *> _actions;
    QLabel *_iconLabel = nullptr;
    QLabel *_textLabel = nullptr;
    QToolButton *_closeButton = nullptr;
    QHBoxLayout *_buttonLayout = nullptr;
    QVariantAnimation *_animation = nullptr;
    bool _hiding = false;
};
