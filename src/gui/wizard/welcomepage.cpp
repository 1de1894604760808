#include "wizard/welcomepage.h"

#include "theme.h"
#include "ui_welcomepage.h"
#include "wizard/pellionwizard.h"

#include <QFile>

namespace TLN {

WelcomePage::WelcomePage(PellionWizard *wizard)
    : QWizardPage()
    , _ui(std::make_unique<Ui::WelcomePage>())
    , _wizard(wizard)
{
    _ui->setupUi(this);

    connect(_ui->slideShow, &SlideShow::clicked, _ui->slideShow, &SlideShow::stopShow);
    connect(_ui->slideShowNextButton, &QPushButton::clicked, _ui->slideShow, &SlideShow::nextSlide);
    connect(_ui->slideShowPreviousButton, &QPushButton::clicked, _ui->slideShow, &SlideShow::prevSlide);
    connect(_ui->loginButton, &QPushButton::clicked, this, [this] {
        _nextPage = PellionWizard::PageServerAddress;
        _wizard->next();
    });
}

WelcomePage::~WelcomePage() = default;

void WelcomePage::initializePage()
{
    const QColor window = palette().color(QPalette::Window);
    const bool branded = Theme::instance()->isBranded();
    // A branded theme that brings no pictures of its own for the window's colour shows the
    // coloured ones rather than empty slides.
    const auto picture = [&](const QString &file) {
        if (branded) {
            const QString own = Theme::hidpiFileName(file, window, this);
            if (QFile::exists(own))
                return own;
        }
        return Theme::hidpiFileName(Theme::themePrefix + QStringLiteral("colored/") + file, this);
    };
    const struct {
        QString file;
        QString caption;
    } slides[] = {
        { QStringLiteral("wizard-corvath.png"), tr("Keep your data secure and under your control") },
        { QStringLiteral("wizard-files.png"), tr("Secure collaboration & file exchange") },
        { QStringLiteral("wizard-groupware.png"), tr("Easy-to-use web mail, calendaring & contacts") },
        { QStringLiteral("wizard-talk.png"), tr("Screensharing, online meetings & web conferences") },
    };
    // The wizard shows this page again when it starts over: the slides are not added twice.
    _ui->slideShow->reset();
    for (const auto &slide : slides)
        _ui->slideShow->addSlide(QPixmap(picture(slide.file)), slide.caption);

    const bool dark = Theme::isDarkColor(window);
    _ui->slideShowNextButton->setIcon(Theme::instance()->uiThemeIcon(QStringLiteral("control-next.svg"), dark));
    _ui->slideShowPreviousButton->setIcon(Theme::instance()->uiThemeIcon(QStringLiteral("control-prev.svg"), dark));
}

int WelcomePage::nextId() const
{
    return _nextPage;
}

void WelcomePage::setLoginButtonDefault()
{
    _ui->loginButton->setDefault(true);
    _ui->loginButton->setFocus();
}

} // namespace TLN
