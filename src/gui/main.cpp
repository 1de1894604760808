#include "abstractnetworkjob.h"
#include "accountmanager.h"
#include "application.h"
#include "configfile.h"
#include "common/utility.h"
#include "pelliongui.h"
#include "platform/desktopsession.h"
#include "theme.h"
#include "updater/updater.h"
#include "wizard/webengineglcontext.h"
#include "wizard/webenginesandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStyleFactory>
#include <QSurfaceFormat>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

namespace {

Q_LOGGING_CATEGORY(lcMain, "corvath.gui.application", QtInfoMsg)

constexpr int sendMessageTimeoutMs = 5000;
// Further one-second waits before the user is told: 30 seconds in all with the first.
constexpr int xfceTrayWaitSeconds = 29;

void chooseStyles(QString *widgetStyle)
{
    QString quickStyle = QStringLiteral("Fusion");
    widgetStyle->clear();
    if (!TLN::Platform::isWindows11OrLater()) {
        quickStyle = QStringLiteral("Universal");
        *widgetStyle = QStringLiteral("Fusion");
        if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_UNIVERSAL_THEME"))
            qputenv("QT_QUICK_CONTROLS_UNIVERSAL_THEME", "System");
    } else {
        quickStyle = QStringLiteral("FluentWinUI3");
        *widgetStyle = QStringLiteral("windows11");
    }
    QQuickStyle::setStyle(quickStyle);
    QQuickStyle::setFallbackStyle(QStringLiteral("Fusion"));
}

/// Without a graphics device every OpenGL is a software rasteriser, which costs the scene graph
/// far more memory and time than drawing the windows in software directly. A back-end the user
/// chose through the environment is kept. True when the windows are drawn in software.
bool chooseSceneGraph()
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return false;
    const bool graphicsDevice
        = !QDir(QStringLiteral("/dev/dri")).isEmpty(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        || QFileInfo::exists(QStringLiteral("/dev/nvidiactl"));
    if (graphicsDevice)
        return false;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return true;
}

QString desktopName()
{
    QString name = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower();
    if (name.isEmpty())
        name = qEnvironmentVariable("DESKTOP_SESSION").toLower();
    return name;
}

void waitForTray(TLN::Application &app)
{
    if (qEnvironmentVariable("QT_QPA_PLATFORMTHEME") == QLatin1String("appmenu-qt5")
        || QSystemTrayIcon::isSystemTrayAvailable())
        return;

    qCInfo(lcMain) << "System tray is not available, waiting...";
    TLN::Utility::sleep(1);
    const QString desktop = desktopName();
    if (desktop == QLatin1String("xfce")) {
        int attempts = 0;
        while (!QSystemTrayIcon::isSystemTrayAvailable()) {
            ++attempts;
            if (attempts > xfceTrayWaitSeconds) {
                qCWarning(lcMain) << "System tray unavailable (xfce)";
                QMessageBox::critical(nullptr, QCoreApplication::translate("main.cpp", "System Tray not available"),
                    QCoreApplication::translate("main.cpp",
                        "%1 requires on a working system tray. If you are running XFCE, please follow "
                        "<a href=\"http://docs.xfce.org/xfce/xfce4-panel/systray\">these instructions</a>. "
                        "Otherwise, please install a system tray application such as \"trayer\" and try again.")
                        .arg(TLN::Theme::instance()->appNameGUI()));
                break;
            }
            TLN::Utility::sleep(1);
        }
    }

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        app.tryTrayAgain();
    } else if (!app.backgroundMode() && !TLN::AccountManager::instance()->accounts().isEmpty()) {
        if (desktop != QLatin1String("ubuntu")) {
            qCInfo(lcMain) << "System tray still not available, showing window and trying again later";
            app.showMainDialog();
            QTimer::singleShot(10000, &app, &TLN::Application::tryTrayAgain);
        } else {
            qCInfo(lcMain) << "System tray still not available, but assuming it's fine on 'ubuntu' desktop";
        }
    }
}

/// Hands an account set-up to the running instance and waits for its outcome, which this start
/// reports as if it had carried out the set-up itself.
int handOverAccountSetup(TLN::Application &app)
{
    using Answer = SharedTools::QtLocalPeer::Answer;
    const QString name = TLN::Theme::instance()->appNameGUI();
    // The set-up makes two requests to the server, each of which may take the whole time-out.
    const int replyTimeoutMs = 2 * TLN::AbstractNetworkJob::timeoutSeconds() * 1000 + 30000;
    QString reply;
    const Answer answer =
        app.sendMessageAwaitingReply(app.messageForRunningInstance(), sendMessageTimeoutMs, replyTimeoutMs, &reply);
    if (answer == Answer::NoAnswer)
        return -1;
    if (answer == Answer::Refused) {
        std::fprintf(stderr,
            "%s already runs with another configuration folder; no account was set up. Quit it first "
            "(--quit) to set up an account in %s.\n",
            qPrintable(name), qPrintable(QDir::toNativeSeparators(TLN::ConfigFile().configPath())));
        return 1;
    }
    QString status;
    bool failed = false;
    if (!TLN::Application::readSetupOutcomeReply(reply, &status, &failed)) {
        std::fprintf(stderr, "%s already runs: the account set-up was handed to it; its log tells the outcome.\n",
            qPrintable(name));
        return 0;
    }
    if (!failed)
        return 0;
    std::fprintf(stderr, "%s\n", qPrintable(TLN::Utility::escapeControlCharacters(status)));
    return 1;
}

int handOverToRunningInstance(TLN::Application &app)
{
    if (app.setsUpAnAccount())
        return handOverAccountSetup(app);
    using Answer = SharedTools::QtLocalPeer::Answer;
    const Answer answer = app.deliverMessage(app.messageForRunningInstance(), sendMessageTimeoutMs);
    if (answer == Answer::NoAnswer)
        return -1;
    if (answer == Answer::Refused) {
        std::fprintf(stderr, "The running instance of %s refused this command line.\n",
            qPrintable(TLN::Theme::instance()->appNameGUI()));
        return 1;
    }
    return 0;
}

/// Drawn in software, nothing in the program draws through OpenGL, the web engine included. Its
/// start would still load the X server's OpenGL library, and with it a software rasteriser of
/// some 60 MB, for nothing. A choice the user made through the environment is kept.
void leaveTheXServersOpenGlUnloaded()
{
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
}

} // namespace

int main(int argc, char **argv)
{
    // Nothing to clear here: libraries are never looked up in the current folder on this system.
    qputenv("QML_IMPORT_PATH", (QDir::currentPath() + QStringLiteral("/qml")).toLatin1());

    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setOption(QSurfaceFormat::ResetNotification);
    QSurfaceFormat::setDefaultFormat(format);
    QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);
    const bool drawnInSoftware = chooseSceneGraph();

    QString widgetStyle;
    chooseStyles(&widgetStyle);

    // The shared GL contexts the web engine of the login page wants are only possible before
    // the application exists. Drawn in software, no OpenGL is started until a login page is shown.
    if (!drawnInSoftware)
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    else
        TLN::WebEngineGlContext::deferUntilFirstPage();
    if (drawnInSoftware)
        leaveTheXServersOpenGlUnloaded();
    TLN::WebEngineSandbox::turnOffWhenRunAsRoot();

    TLN::Application app(argc, argv);

    if (!widgetStyle.isEmpty()) {
        if (auto style = QStyleFactory::create(widgetStyle))
            QApplication::setStyle(style);
    }

    if (app.giveHelp()) {
        app.showHelp();
        return 0;
    }
    if (app.versionOnly()) {
        app.showVersion();
        return 0;
    }

    // The installer updater deals with a downloaded update itself and never asks to stop here.
    if (auto updater = TLN::Updater::instance(); updater && updater->handleStartup())
        return 1;

    if (app.isRunning()) {
        qCInfo(lcMain) << "Already running, exiting...";
        if (app.isSessionRestored()) {
            qCInfo(lcMain) << "Session was restored, don't notify app!";
            return -1;
        }
        return handOverToRunningInstance(app);
    }

    waitForTray(app);
    return QApplication::exec();
}
