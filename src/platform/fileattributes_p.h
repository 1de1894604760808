#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <sys/stat.h>

namespace TLN::Platform {

/// The attribute bits of a path whose lstat record the caller already holds.
quint32 attributesFromStat(const struct stat &st, const QByteArray &nativePath);

} // namespace TLN::Platform
