#include "wizard/welcomepage.h"

#include "theme.h"
#include "wizard/linklabel.h"
#include "wizard/pellionwizard.h"
#include "wizard/slideshow.h"

#include <QFile>
#include <QFont>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace TLN {

WelcomePage::WelcomePage(PellionWizard *wizard)
    : QWizardPage()
    , _wizard(wizard)
    , _slideShow(new SlideShow(this))
    , _previousButton(new QPushButton(this))
    , _nextButton(new QPushButton(this))
    , _loginButton(new QPushButton(tr("Log in"), this))
    , _createAccountButton(new QPushButton(tr("Sign up with provider"), this))
    , _hostYourOwnServerLabel(new LinkLabel(this))
    , _nextPage(PellionWizard::PageServerAddress)
{
    setObjectName(QStringLiteral("TLN__WelcomePage"));
    setWindowTitle(tr("Form"));
    resize(500, 500);
    _slideShow->setObjectName(QStringLiteral("slideShow"));
    QFont slideFont = _slideShow->font();
    slideFont.setPointSize(12);
    slideFont.setBold(true);
    _slideShow->setFont(slideFont);
    _previousButton->setObjectName(QStringLiteral("slideShowPreviousButton"));
    _nextButton->setObjectName(QStringLiteral("slideShowNextButton"));
    _loginButton->setObjectName(QStringLiteral("loginButton"));
    _createAccountButton->setObjectName(QStringLiteral("createAccountButton"));
    _hostYourOwnServerLabel->setObjectName(QStringLiteral("hostYourOwnServerLabel"));

    for (QPushButton *arrow : { _previousButton, _nextButton }) {
        arrow->setFlat(true);
        arrow->setAutoDefault(false);
        arrow->setMaximumWidth(40);
        arrow->setIconSize(QSize(24, 24));
    }
    _previousButton->setToolTip(tr("Previous"));
    _nextButton->setToolTip(tr("Next"));
    _loginButton->setAutoDefault(true);
    _loginButton->setDefault(true);
    _loginButton->setMinimumWidth(160);
    _createAccountButton->setAutoDefault(true);

    auto *slides = new QHBoxLayout;
    slides->setObjectName(QStringLiteral("horizontalLayout_2"));
    slides->addWidget(_previousButton);
    slides->addWidget(_slideShow, 1);
    slides->addWidget(_nextButton);
    auto *buttons = new QVBoxLayout;
    buttons->setObjectName(QStringLiteral("verticalLayout"));
    buttons->addWidget(_loginButton);
    buttons->addWidget(_createAccountButton);
    buttons->addWidget(_hostYourOwnServerLabel, 0, Qt::AlignCenter);
    auto *centred = new QHBoxLayout;
    centred->setObjectName(QStringLiteral("horizontalLayout"));
    centred->addStretch();
    centred->addLayout(buttons);
    centred->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addLayout(slides);
    layout->addSpacing(24);
    layout->addLayout(centred);
    layout->addStretch();

    connect(_slideShow, &SlideShow::clicked, _slideShow, &SlideShow::stopShow);
    connect(_nextButton, &QPushButton::clicked, _slideShow, &SlideShow::nextSlide);
    connect(_previousButton, &QPushButton::clicked, _slideShow, &SlideShow::prevSlide);
    connect(_loginButton, &QPushButton::clicked, this, [this] {
        _nextPage = PellionWizard::PageServerAddress;
        _wizard->next();
    });
}

void WelcomePage::initializePage()
{
    const QColor window = palette().color(QPalette::Window);
    const bool dark = Theme::isDarkColor(window);
    // A branded build may bring pictures for light and dark windows; the coloured ones serve
    // every other case.
    const QString branded = Theme::themePrefix + (dark ? QStringLiteral("white/") : QStringLiteral("black/"));
    const QString colored = Theme::themePrefix + QStringLiteral("colored/");
    const auto picture = [&](const char *file) {
        const QString own = branded + QLatin1String(file);
        return Theme::instance()->isBranded() && QFile::exists(own) ? own : colored + QLatin1String(file);
    };
    const struct {
        const char *file;
        QString caption;
    } slides[] = {
        { "wizard-corvath.png", tr("Keep your data secure and under your control") },
        { "wizard-files.png", tr("Secure collaboration & file exchange") },
        { "wizard-groupware.png", tr("Easy-to-use web mail, calendaring & contacts") },
        { "wizard-talk.png", tr("Screensharing, online meetings & web conferences") },
    };
    _slideShow->reset();
    for (const auto &slide : slides)
        _slideShow->addSlide(QPixmap(Theme::hidpiFileName(picture(slide.file), this)), slide.caption);
    _nextButton->setIcon(Theme::instance()->uiThemeIcon(QStringLiteral("control-next.svg"), dark));
    _previousButton->setIcon(Theme::instance()->uiThemeIcon(QStringLiteral("control-prev.svg"), dark));
}

int WelcomePage::nextId() const
{
    return _nextPage;
}

void WelcomePage::setLoginButtonDefault()
{
    _loginButton->setDefault(true);
    _loginButton->setFocus();
}

} // namespace TLN
