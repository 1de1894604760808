/*
 * Holds one search list row as a plain value, with a type that tells results from load-more rows.
 */
#pragma once

#include <QString>
#include <QUrl>

#include <limits>

namespace TLN {

/// One row of the unified search list: a result, or a provider's load-more row.
struct UnifiedSearchResult
{
    enum Type : quint8 {
        Default = 0,
        FetchMoreTrigger,
    };

    static QString typeAsString(Type type)
    {
        switch (type) {
        case Default:
            return QStringLiteral("Default");
        case FetchMoreTrigger:
            return QStringLiteral("FetchMoreTrigger");
        }
        // Reached only by a value outside the enum. With no default branch, compilers can warn
        // when a new enumerator is not handled.
        return {};
    }

    QString _title;
    QString _subline;
    QString _providerId;
    QString _providerName;
    bool _isRounded = false;
    qint32 _order = std::numeric_limits<qint32>::max();
    QUrl _resourceUrl;
    // Can hold two paths joined by ";", the thumbnail first and the icon as its fallback.
    QString _darkIcons;
    QString _lightIcons;
    bool _darkIconsIsThumbnail = false;
    bool _lightIconsIsThumbnail = false;
    Type _type = Type::Default;
};

} // namespace TLN
