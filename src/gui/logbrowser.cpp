#include "logbrowser.h"
#include "windowgeometry.h"

#include "configfile.h"
#include "logger.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcLogBrowser, "corvath.gui.logbrowser", QtInfoMsg)

namespace TLN {

LogBrowser::LogBrowser(QWidget *parent)
    : QDialog(parent)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setObjectName(QStringLiteral("LogBrowser"));
    setWindowTitle(tr("Log Output"));
    setMinimumWidth(600);
    setModal(false);

    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(
        tr("The client can write debug logs to a temporary folder. These logs are very helpful for diagnosing "
           "problems.\n"
           "Since log files can get large, the client will start a new one for each sync run and compress older ones. "
           "It will also delete log files after a couple of hours to avoid consuming too much disk space.\n"
           "If enabled, logs will be written to %1")
            .arg(Logger::temporaryFolderLogDirPath()),
        this);
    label->setObjectName(QStringLiteral("logDescriptionLabel"));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    layout->addWidget(label);

    auto *enableCheckBox = new QCheckBox(tr("Enable logging to temporary folder"), this);
    enableCheckBox->setObjectName(QStringLiteral("enableLoggingCheckBox"));
    enableCheckBox->setChecked(ConfigFile().automaticLogDir());
    connect(enableCheckBox, &QCheckBox::toggled, this, &LogBrowser::togglePermanentLogging);
    layout->addWidget(enableCheckBox);

    auto *persistLabel = new QLabel(tr("This setting persists across client restarts.\n"
                                       "Note that using any logging command line options will override this setting."),
        this);
    persistLabel->setObjectName(QStringLiteral("persistLabel"));
    persistLabel->setWordWrap(true);
    persistLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    layout->addWidget(persistLabel);

    auto *openFolderButton = new QPushButton(tr("Open folder"), this);
    openFolderButton->setObjectName(QStringLiteral("openFolderButton"));
    connect(openFolderButton, &QPushButton::clicked, this, &LogBrowser::openLogFolder);
    layout->addWidget(openFolderButton, 0, Qt::AlignLeft);

    layout->addStretch();
    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Close, Qt::Horizontal, this);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QWidget::close);
    layout->addWidget(buttonBox);

    auto *closeAction = new QAction(this);
    closeAction->setShortcut(QKeySequence(QKeySequence(Qt::Key_F12).toString(QKeySequence::NativeText)));
    connect(closeAction, &QAction::triggered, this, &QWidget::close);
    addAction(closeAction);

    WindowGeometry::restore(this);
}

void LogBrowser::openLogFolder()
{
    const QString path = Logger::temporaryFolderLogDirPath();
    if (!QDir().mkpath(path))
        qCWarning(lcLogBrowser) << "Could not create the log folder" << path;
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void LogBrowser::togglePermanentLogging(bool enabled)
{
    ConfigFile().setAutomaticLogDir(enabled);
    Logger *logger = Logger::instance();
    if (!enabled) {
        logger->disableTemporaryFolderLogDir();
    } else if (!logger->isLoggingToFile()) {
        logger->setupTemporaryFolderLogDir();
        logger->enterNextLogFile(QStringLiteral("corvath.log"), Logger::LogType::Log);
    }
}

void LogBrowser::closeEvent(QCloseEvent *event)
{
    WindowGeometry::save(this);
    QDialog::closeEvent(event);
}

} // namespace TLN
