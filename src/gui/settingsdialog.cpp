/*
 * Builds the settings window as a tool bar above a stack of pages, with _pageForAction tying each
 * checkable button to its page. A click goes through the exclusive action group to slotSwitchPage,
 * which raises the mapped page. Account buttons and pages come and go with the account manager's
 * signals, and _accountActions lets an avatar or name change find its button. Style and palette
 * changes restyle the bar and reach the General and account pages through styleChanged. accept and
 * reject both save the window geometry that the constructor restores.
 */
#include "settingsdialog.h"
#include "windowgeometry.h"
#include "avatarjob.h"

#include "account.h"
#include "accountmanager.h"
#include "accountsettings.h"
#include "accountstate.h"
#include "configfile.h"
#include "generalsettings.h"
#include "networkjobs.h"
#include "networksettings.h"
#include "pelliongui.h"
#include "systray.h"
#include "tray/usermodel.h"
#include "theme.h"
#include "userinfo.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QGridLayout>
#include <QLoggingCategory>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

Q_LOGGING_CATEGORY(lcSettingsDialog, "corvath.gui.settingsdialog", QtInfoMsg)

namespace TLN {

namespace {
// Dynamic property in which createPageAction keeps an action's icon path, so that
// applyToolBarStyle can draw the icon again for another palette.
const char IconPathProperty[] = "iconPath";
constexpr float GoldenRatio = 1.618f;
} // namespace

ToolButtonAction::ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent)
    : QWidgetAction(parent)
{
    setText(text);
    setIcon(icon);
}

// Qt calls this when the action is added to a container. Anything but a tool bar gets null, on
// which Qt falls back to its ordinary display of an action.
QWidget *ToolButtonAction::createWidget(QWidget *parent)
{
    auto *toolbar = qobject_cast<QToolBar *>(parent);
    if (!toolbar)
        return nullptr;
    auto *btn = new QToolButton(toolbar);
    btn->setObjectName(QStringLiteral("settingsdialog_toolbutton_") + text());
    // As the default action it gives the button its text, icon, tool tip and checked state, and a
    // click triggers it; later changes to the action show up without further wiring.
    btn->setDefaultAction(this);
    btn->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    btn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    return btn;
}

SettingsDialog::SettingsDialog(PellionGui *gui, QWidget *parent)
    : QDialog(parent)
    , _gui(gui)
{
    resize(516, 457);
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    _stack = new QStackedWidget(this);
    _stack->setObjectName(QStringLiteral("stack"));
    _stack->setLineWidth(0);
    grid->addWidget(_stack, 0, 0);

    _toolBar = new QToolBar(this);
    _toolBar->setIconSize(QSize(32, 32));
    _toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // The layout's menu bar slot keeps the bar above the grid, leaving the grid's single cell to
    // the stack.
    layout()->setMenuBar(_toolBar);

    auto *closeWindowAction = new QAction(this);
    closeWindowAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
    connect(closeWindowAction, &QAction::triggered, this, &SettingsDialog::accept);
    // The action has no button; adding it to the dialog is what makes its shortcut work here.
    addAction(closeWindowAction);

    setObjectName(QStringLiteral("Settings"));
    setWindowTitle(tr("%1 Settings").arg(Theme::instance()->appNameGUI()));

    AccountManager *manager = AccountManager::instance();
    connect(manager, &AccountManager::accountAdded, this, &SettingsDialog::accountAdded);
    connect(manager, &AccountManager::accountRemoved, this, &SettingsDialog::accountRemoved);

    _actionGroup = new QActionGroup(this);
    // Checking one page button unchecks the previous one. This relies on the actions being
    // checkable, which createPageAction sees to.
    _actionGroup->setExclusive(true);
    connect(_actionGroup, &QActionGroup::triggered, this, &SettingsDialog::slotSwitchPage);

    // Takes up the free width, so General and Network sit at the right end while account buttons
    // are inserted to its left.
    auto *spacer = new QWidget(this);
    spacer->setObjectName(QStringLiteral("settingsdialog_spacer"));
    spacer->setMinimumWidth(10);
    spacer->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    _toolBar->addWidget(spacer);

    QAction *generalAction = createPageAction(QStringLiteral(":/client/theme/settings.svg"), tr("General"));
    _actionGroup->addAction(generalAction);
    _toolBar->addAction(generalAction);
    // Created without a parent; addWidget passes ownership to the stack.
    auto *generalSettings = new GeneralSettings;
    _stack->addWidget(generalSettings);
    connect(this, &SettingsDialog::styleChanged, generalSettings, &GeneralSettings::slotStyleChanged);
    connect(manager, &AccountManager::accountAdded, generalSettings, &GeneralSettings::loadUpdateChannelsList);
    connect(manager, &AccountManager::accountRemoved, generalSettings, &GeneralSettings::loadUpdateChannelsList);
    connect(manager, &AccountManager::capabilitiesChanged, generalSettings, &GeneralSettings::loadUpdateChannelsList);

    QAction *networkAction = createPageAction(QStringLiteral(":/client/theme/network.svg"), tr("Network"));
    _actionGroup->addAction(networkAction);
    _toolBar->addAction(networkAction);
    auto *networkSettings = new NetworkSettings(AccountPtr());
    _stack->addWidget(networkSettings);

    _pageForAction.insert(generalAction, generalSettings);
    _pageForAction.insert(networkAction, networkSettings);

    // Accounts that exist already send no accountAdded signal. The loop has to follow the fixed
    // buttons, because accountAdded inserts in front of the bar's first action and would index an
    // empty list otherwise.
    for (const AccountStatePtr &state : manager->accounts())
        accountAdded(state.data());

    // Runs from the event loop, after the constructor has returned; with this as context the call
    // is dropped if the dialog is destroyed first.
    QTimer::singleShot(1, this, &SettingsDialog::showFirstPage);

    auto *showLogWindow = new QAction(this);
    showLogWindow->setShortcut(QKeySequence(Qt::Key_F12));
    connect(showLogWindow, &QAction::triggered, gui, &PellionGui::slotToggleLogBrowser);
    addAction(showLogWindow);
    auto *showLogWindow2 = new QAction(this);
    showLogWindow2->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    connect(showLogWindow2, &QAction::triggered, gui, &PellionGui::slotToggleLogBrowser);
    addAction(showLogWindow2);
    connect(this, &SettingsDialog::onActivate, gui, &PellionGui::slotSettingsDialogActivated);

    applyToolBarStyle();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Comes after the resize at the top, so a stored geometry can replace the 516 by 457 default.
    WindowGeometry::restore(this);
}

SettingsDialog::~SettingsDialog() = default;

QWidget *SettingsDialog::currentPage() const
{
    return _stack->currentWidget();
}

void SettingsDialog::changeEvent(QEvent *e)
{
    switch (e->type()) {
    // The style sheet set in response belongs to the tool bar, not to the dialog, so it does not
    // send another StyleChange back here.
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        applyToolBarStyle();
        Q_EMIT styleChanged();
        break;
    case QEvent::ActivationChange:
        // ActivationChange arrives on losing focus as well as on gaining it; only the gain is
        // announced.
        if (isActiveWindow())
            Q_EMIT onActivate();
        break;
    default:
        break;
    }
    QDialog::changeEvent(e);
}

// An action without an entry in _pageForAction leaves the current page in place, so a page must be
// registered before its action is triggered.
void SettingsDialog::slotSwitchPage(QAction *action)
{
    if (QWidget *page = _pageForAction.value(action))
        _stack->setCurrentWidget(page);
}

// Triggers the leftmost action, which is the most recently added account while there is one, since
// accountAdded inserts at the front.
void SettingsDialog::showFirstPage()
{
    const QList<QAction *> actions = _toolBar->actions();
    if (!actions.empty())
        actions.first()->trigger();
}

void SettingsDialog::showIssuesList(AccountState *account)
{
    // The tray window lists the issues of its current user.
    if (UserModel *users = UserModel::instance())
        users->setCurrentUserId(users->findUserIdForAccount(account));
    if (Systray *tray = Systray::instance())
        tray->showWindow(Systray::WindowPosition::Default);
}

void SettingsDialog::accept()
{
    // Saved before the base class hides the dialog. Ctrl+W ends up here, while Escape and the
    // window's close button go through reject.
    WindowGeometry::save(this);
    QDialog::accept();
}

void SettingsDialog::reject()
{
    WindowGeometry::save(this);
    QDialog::reject();
}

// Width in pixels for an account's label, derived from the bar's preferred height: a height of 60
// gives 97.08, cut to 97.
int SettingsDialog::iconTextWidth() const
{
    return int(float(_toolBar->sizeHint().height()) * GoldenRatio);
}

// Shortens the name with "…" at its end once it is wider than `width` pixels in the application
// font. A width of zero or less means no limit.
QString SettingsDialog::accountIconText(const Account *account, int width)
{
    const QString name = account->prettyName();
    if (width <= 0)
        return name;
    return QFontMetrics(QApplication::font()).elidedText(name, Qt::ElideRight, width);
}

void SettingsDialog::accountAdded(AccountState *state)
{
    const bool multiAccount = Theme::instance()->multiAccount();
    const int width = iconTextWidth();
    Account *account = state->account().data();
    const QString text = multiAccount ? account->displayName() : tr("Account");
    QAction *accountAction = createPageAction(QStringLiteral(":/client/theme/account.svg"), text);
    if (multiAccount) {
        accountAction->setToolTip(account->displayName());
        accountAction->setIconText(accountIconText(account, width));
    }
    // Goes in front of everything else, so the newest account is first and the spacer stays behind
    // all accounts.
    _toolBar->insertAction(_toolBar->actions().at(0), accountAction);
    // Connected before the page is built: building it may wait for the keychain, and an avatar
    // or a new name that arrives meanwhile must reach the button.
    _accountActions.insert(account, accountAction);
    connect(account, &Account::accountChangedAvatar, this, &SettingsDialog::slotAccountAvatarChanged);
    connect(account, &Account::accountChangedDisplayName, this, &SettingsDialog::slotAccountDisplayNameChanged);

    auto *accountSettings = new AccountSettings(state, this);
    accountSettings->setObjectName(QStringLiteral("accountSettings_") + account->displayName());
    _stack->insertWidget(0, accountSettings);

    _actionGroup->addAction(accountAction);
    _pageForAction.insert(accountAction, accountSettings);
    // Switches to the new account's page. The action must be in the group and in _pageForAction by
    // now, or the trigger would not reach the page.
    accountAction->trigger();

    connect(accountSettings, &AccountSettings::folderChanged, _gui, &PellionGui::slotComputeOverallSyncStatus);
    connect(accountSettings, &AccountSettings::openFolderAlias, _gui, &PellionGui::slotFolderOpenAction);
    connect(accountSettings, &AccountSettings::showIssuesList, this, &SettingsDialog::showIssuesList);
    connect(this, &SettingsDialog::styleChanged, accountSettings, &AccountSettings::slotStyleChanged);

    // The avatar arrives on the button through accountChangedAvatar.
    auto *userInfo = new UserInfo(state, false, true, this);
    // One fetch is enough, so the object removes itself after the first result. It is still
    // emitting at that point, hence deleteLater; if no result comes, the dialog as parent deletes
    // it.
    connect(userInfo, &UserInfo::fetchedLastInfo, userInfo, [userInfo] { userInfo->deleteLater(); });
    userInfo->setActive(true);
    userInfo->slotFetchInfo();
}

void SettingsDialog::slotAccountAvatarChanged()
{
    // sender() is set only while a signal is being delivered, so a direct call of this slot does
    // nothing.
    auto *account = qobject_cast<Account *>(sender());
    if (!account)
        return;
    showAvatar(account);
}

void SettingsDialog::showAvatar(Account *account)
{
    QAction *action = _accountActions.value(account);
    if (!action)
        return;
    // A null image means there is no avatar to show, and the button keeps the icon it has.
    const QImage pix = account->avatar();
    if (!pix.isNull())
        action->setIcon(QPixmap::fromImage(AvatarJob::makeCircularAvatar(pix)));
}

void SettingsDialog::slotAccountDisplayNameChanged()
{
    auto *account = qobject_cast<Account *>(sender());
    if (!account)
        return;
    QAction *action = _accountActions.value(account);
    if (!action)
        return;
    const QString displayName = account->displayName();
    action->setText(displayName);
    action->setIconText(accountIconText(account, iconTextWidth()));
}

void SettingsDialog::accountRemoved(AccountState *state)
{
    for (auto it = _pageForAction.begin(); it != _pageForAction.end(); ++it) {
        // The cast gives null for the General and Network pages, which are in the same hash and
        // must survive.
        auto *page = qobject_cast<AccountSettings *>(it.value());
        if (!page || page->accountsState() != state)
            continue;
        // Has to precede showFirstPage, which could otherwise pick the very button that is going
        // away.
        _toolBar->removeAction(it.key());
        if (_stack->currentWidget() == page)
            showFirstPage();
        // Deferred deletion lets events and signal handlers still running on the button or page
        // finish first.
        it.key()->deleteLater();
        page->deleteLater();
        // Erasing invalidates the iterator's place in the loop, so key and page are used before it
        // and the loop ends right after.
        _pageForAction.erase(it);
        break;
    }
    // The hash is keyed by raw pointer; an entry left behind would lead to a deleted action.
    if (state && state->account())
        _accountActions.remove(state->account().data());
    if (AccountManager::instance()->accounts().isEmpty())
        hide();
}

void SettingsDialog::applyToolBarStyle()
{
    const QString highlightColor = palette().highlight().color().name();
    const QString highlightTextColor = palette().highlightedText().color().name();
    const QString dark = palette().dark().color().name();
    const QString background = palette().base().color().name();
    // %1 is the base colour, %2 the dark one for the lower border, %3 and %4 the highlight pair
    // that marks the checked button.
    _toolBar->setStyleSheet(QStringLiteral(
        "QToolBar { background: %1; margin: 0; padding: 0; border: none; border-bottom: 1px solid %2; spacing: 0; } "
        "QToolBar QToolButton { background: %1; border: none; border-bottom: 1px solid %2; margin: 0; padding: 5px; } "
        "QToolBar QToolBarExtension { padding:0; } "
        "QToolBar QToolButton:checked { background: %3; color: %4; }")
                                .arg(background, dark, highlightColor, highlightTextColor));

    for (QAction *a : _actionGroup->actions()) {
        const QString iconPath = a->property(IconPathProperty).toString();
        const QIcon icon = Theme::createColorAwareIcon(iconPath, palette());
        a->setIcon(icon);
        if (auto *btn = qobject_cast<QToolButton *>(_toolBar->widgetForAction(a)))
            btn->setIcon(icon);
    }
}

// The dialog owns the action, but the caller still has to add it to the group and the tool bar and
// register its page.
QAction *SettingsDialog::createPageAction(const QString &iconPath, const QString &text)
{
    auto *action = new ToolButtonAction(Theme::createColorAwareIcon(iconPath, palette()), text, this);
    action->setCheckable(true);
    if (!iconPath.isEmpty())
        action->setProperty(IconPathProperty, iconPath);
    return action;
}

} // namespace TLN
