#pragma once

#include <QString>
#include <QStringView>

namespace TLN {

/// Whether a path relative to the sync folder's remote root names an item inside it: not
/// empty, and no empty, "." or ".." segment that would make the server resolve it elsewhere.
/// Names the server lists never are such segments; a damaged journal could still hand one over.
inline bool isPlainRelativeRemotePath(const QString &path)
{
    if (path.isEmpty())
        return false;
    for (const QStringView segment : QStringView(path).split(u'/')) {
        if (segment.isEmpty() || segment == u"." || segment == u"..")
            return false;
    }
    return true;
}

} // namespace TLN
