#pragma once

#include <QDialog>
#include <QHash>
#include <QWidgetAction>

class QActionGroup;
class QStackedWidget;
class QToolBar;

namespace TLN {

class Account;
class AccountState;
class PellionGui;

/// A page button of the settings window's tool bar.
class ToolButtonAction : public QWidgetAction
{
    Q_OBJECT
public:
    ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent);
    QWidget *createWidget(QWidget *parent) override;
};

/// The settings window: a tool bar with one page button per account and the General and Network
/// buttons, above the page of the checked button. It follows the account manager's accounts.
class SettingsDialog : public QDialog
{
    Q_OBJECT
    Q_PROPERTY(QWidget *currentPage READ currentPage NOTIFY currentPageChanged)
public:
    explicit SettingsDialog(PellionGui *gui, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    QWidget *currentPage() const;
    QToolBar *toolBar() const { return _toolBar; }
    QStackedWidget *stack() const { return _stack; }

    static QString accountIconText(const Account *account, int width);

public Q_SLOTS:
    void showFirstPage();
    void showIssuesList(TLN::AccountState *account);

Q_SIGNALS:
    void styleChanged();
    void onActivate();
    void currentPageChanged();

protected:
    void changeEvent(QEvent *e) override;
    void accept() override;
    void reject() override;

private Q_SLOTS:
    void slotSwitchPage(QAction *action);
    void slotAccountAvatarChanged();
    void slotAccountDisplayNameChanged();
    void accountAdded(TLN::AccountState *state);
    void accountRemoved(TLN::AccountState *state);

private:
    QAction *createPageAction(const QString &iconPath, const QString &text);
    void applyToolBarStyle();
    int iconTextWidth() const;
    void showAvatar(Account *account);

    QStackedWidget *_stack = nullptr;
    QActionGroup *_actionGroup = nullptr;
    QHash<QAction *, QWidget *> _pageForAction;
    QHash<Account *, QAction *> _accountActions;
    QToolBar *_toolBar = nullptr;
    PellionGui *_gui = nullptr;
};

} // namespace TLN
