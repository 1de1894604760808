#include "wizard/welcomepage.h"

#include "theme.h"
#include "wizard/pellionwizard.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace TLN {

WelcomePage::WelcomePage(PellionWizard *wizard)
    : QWizardPage()
    , _wizard(wizard)
    , _loginButton(new QPushButton(tr("Log in"), this))
    , _nextPage(PellionWizard::PageServerSetup)
{
    setObjectName(QStringLiteral("TLN__WelcomePage"));
    auto *layout = new QVBoxLayout(this);
    auto *logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logoLabel"));
    logo->setPixmap(Theme::instance()->applicationIcon().pixmap(96, 96));
    logo->setAlignment(Qt::AlignCenter);
    auto *text = new QLabel(tr("Keep your files in sync with your %1 server.").arg(Theme::instance()->appNameGUI()), this);
    text->setObjectName(QStringLiteral("slideShowLabel"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    QFont font = text->font();
    font.setPointSize(font.pointSize() + 4);
    text->setFont(font);
    _loginButton->setObjectName(QStringLiteral("loginButton"));
    layout->addStretch();
    layout->addWidget(logo);
    layout->addWidget(text);
    layout->addSpacing(24);
    layout->addWidget(_loginButton, 0, Qt::AlignCenter);
    layout->addStretch();
    connect(_loginButton, &QPushButton::clicked, this, [this] {
        _nextPage = PellionWizard::PageServerSetup;
        _wizard->next();
    });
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
