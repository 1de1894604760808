/*
 * Holds one share recipient: its name, its type and an icon URL that follows the light or dark
 * theme. The constructor strips the colour from the icon URL, and updateIconUrl puts the colour
 * for the current theme back on. isPlainSegment checks, independently of that state, whether an id
 * can stand as a single path segment.
 */
#include "sharee.h"

#include "theme.h"

Q_LOGGING_CATEGORY(lcSharing, "corvath.gui.sharing", QtInfoMsg)

namespace TLN {

namespace {
QString colourForScheme()
{
    return Theme::instance()->darkMode() ? QStringLiteral("white") : QStringLiteral("black");
}
} // namespace

Sharee::Sharee(const QString &shareWith, const QString &displayName, Type type, const QString &iconUrl)
    : _shareWith(shareWith)
    , _displayName(displayName)
    , _type(type)
    , _iconUrl(iconUrl)
{
    // Reduces "icons/group/black" to "icons/group", so that either colour can be appended later.
    // An empty URL stays without a colour.
    if (!_iconUrl.isEmpty()) {
        _iconUrl.remove(QStringLiteral("/black"));
        _iconUrl.remove(QStringLiteral("/white"));
        _iconColour = colourForScheme();
    }
}

QString Sharee::format() const
{
    switch (_type) {
    case Group:
        return _displayName + QStringLiteral(" (group)");
    case Email:
        return _displayName + QStringLiteral(" (email)");
    case Federated:
        return _displayName + QStringLiteral(" (remote)");
    case Circle:
        return _displayName + QStringLiteral(" (circle)");
    case Room:
        return _displayName + QStringLiteral(" (conversation)");
    default:
        return _displayName;
    }
}

void Sharee::setDisplayName(const QString &displayName)
{
    if (displayName != _displayName)
        _displayName = displayName;
}

void Sharee::setType(Type type)
{
    if (type != _type)
        _type = type;
}

void Sharee::setAutoColourIcon(bool autoColourIcon)
{
    if (autoColourIcon == _autoColourIcon)
        return;
    _autoColourIcon = autoColourIcon;
    updateIconUrl();
}

bool Sharee::updateIconUrl()
{
    if (_iconUrl.isEmpty() || !_autoColourIcon)
        return false;
    _iconColour = colourForScheme();
    const QString before = _iconUrlColoured;
    _iconUrlColoured = QStringLiteral("image://svgimage-custom-color/") + _iconUrl + QLatin1Char('/') + _iconColour;
    return _iconUrlColoured != before;
}

bool Sharee::isPlainSegment(const QString &id)
{
    // "." and ".." would be resolved as path steps instead of naming an entry.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return false;
    for (const QChar c : id) {
        // Separators would split the id, and "?" or "#" would end the path in a URL: "team"
        // passes, "a/b" does not.
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#') || c == QLatin1Char('\\'))
            return false;
    }
    return true;
}

} // namespace TLN
