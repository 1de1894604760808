/*
 * Turns the picture variant and colour names stored in an Account into images and colours, falling
 * back when a name is not a valid colour. The Account members below forward to a short-lived
 * AccountAppearance, which keeps no state beyond its reference to the account.
 */
#include "accountappearance.h"

#include "account.h"
#include "guitheme.h"

#include <QColor>
#include <QImage>

namespace TLN {

QImage AccountAppearance::avatar() const
{
    return _account.avatarImage().value<QImage>();
}

void AccountAppearance::setAvatar(const QImage &img)
{
    _account.setAvatarImage(QVariant::fromValue(img));
}

QColor AccountAppearance::serverColor() const
{
    const QColor color(_account.serverColorName());
    return color.isValid() ? color : GuiTheme::defaultColor();
}

QColor AccountAppearance::headerColor() const
{
    return serverColor();
}

QColor AccountAppearance::headerTextColor() const
{
    const QColor color(_account.serverTextColorName());
    return color.isValid() ? color : QColor(Qt::white);
}

QColor AccountAppearance::accentColor() const
{
    const QColor c = serverColor();
    const double darkness = GuiTheme::getColorDarkness(c);
    // The lighter the colour, the stronger the darkening: darkness 0.25 gives factor 6, so
    // darker(161), which divides the HSV value by 1.61.
    const int factor = static_cast<int>((1.0 - darkness) * 8.0);
    if (GuiTheme::isDarkColor(c))
        return c;
    return c.darker(factor * factor + 125);
}

QImage Account::avatar() const
{
    // The view holds a non-const reference, hence the cast; only its const getters may be called
    // this way.
    return AccountAppearance(const_cast<Account &>(*this)).avatar();
}

void Account::setAvatar(const QImage &img)
{
    appearance().setAvatar(img);
}

QColor Account::serverColor() const
{
    return AccountAppearance(const_cast<Account &>(*this)).serverColor();
}

QColor Account::headerColor() const
{
    return serverColor();
}

QColor Account::headerTextColor() const
{
    return AccountAppearance(const_cast<Account &>(*this)).headerTextColor();
}

QColor Account::accentColor() const
{
    return AccountAppearance(const_cast<Account &>(*this)).accentColor();
}

} // namespace TLN
