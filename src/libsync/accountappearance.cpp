#include "accountappearance.h"

#include "account.h"
#include "guitheme.h"

namespace TLN::AccountAppearance {

QImage avatar(const Account &account)
{
    return account.avatarImage().value<QImage>();
}

void setAvatar(Account &account, const QImage &image)
{
    account.setAvatarImage(QVariant::fromValue(image));
}

QColor serverColor(const Account &account)
{
    const QColor color(account.serverColorName());
    return color.isValid() ? color : GuiTheme::defaultColor();
}

QColor headerColor(const Account &account)
{
    return serverColor(account);
}

QColor headerTextColor(const Account &account)
{
    const QColor color(account.serverTextColorName());
    return color.isValid() ? color : QColor(Qt::white);
}

QColor accentColor(const Account &account)
{
    const QColor c = serverColor(account);
    const double darkness = GuiTheme::getColorDarkness(c);
    const int factor = static_cast<int>((1.0 - darkness) * 8.0);
    if (GuiTheme::isDarkColor(c))
        return c;
    return c.darker(factor * factor + 125);
}

} // namespace TLN::AccountAppearance
