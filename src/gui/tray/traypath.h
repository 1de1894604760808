#pragma once

#include <QString>

namespace TLN::TrayPath {

/// Whether a path taken from server data may name a local file: no backslash and no "." or ".."
/// segment, so that it cannot climb out of a sync folder or be read two ways.
inline bool isClean(const QString &path)
{
    if (path.contains(QLatin1Char('\\')))
        return false;
    for (const QStringView segment : QStringView(path).split(QLatin1Char('/'))) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace TLN::TrayPath

namespace TLN::TrayPath {

/// Whether a value from server data (a conversation token, a user or provider id) can stand as
/// exactly one segment of a request path: not empty, no "/" and not "." or "..". Other reserved
/// characters are percent-encoded by the path builder.
inline bool isOneSegment(const QString &value)
{
    return !value.isEmpty() && !value.contains(QLatin1Char('/')) && value != QLatin1String(".")
        && value != QLatin1String("..");
}

} // namespace TLN::TrayPath
