#pragma once

#include <QString>

#include <limits>

namespace TLN {

/// One search provider of the server, with the paging state of the current search.
struct UnifiedSearchProvider
{
    QString _id;
    QString _name;
    qint32 _cursor = -1;
    qint32 _pageSize = -1;
    bool _isPaginated = false;
    qint32 _order = std::numeric_limits<qint32>::max();
};

} // namespace TLN
