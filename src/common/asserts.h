#pragma once

#include <QtGlobal>

#include <QByteArray>

namespace TLN::Detail {
/// Turns __FILE__ into the project-relative path without extension, e.g. "src/common/syncjournaldb".
inline QByteArray sourceFileForMessage(const char *file)
{
    QByteArray path(file);
    const int src = path.lastIndexOf("/src/");
    if (src >= 0)
        path = path.mid(src + 1);
    const int slash = path.lastIndexOf('/');
    const int dot = path.lastIndexOf('.');
    if (dot > slash)
        path.truncate(dot);
    return path;
}
} // namespace TLN::Detail


// Assertions in this code base never stop the program: a broken invariant is logged at
// critical level and execution goes on, because a sync client that crashes mid-run is worse
// than one that logs and recovers. Only TLN_ENFORCE, for conditions that nothing but a
// programming error can break, is fatal.


#define TLN_ASSERT_MESSAGE_FORMAT "ASSERT: \"%s\" in file %s, line %d"

#define TLN_ASSERT(cond)                                                                           \
    do {                                                                                           \
        if (Q_UNLIKELY(!(cond)))                                                                   \
            qCritical(TLN_ASSERT_MESSAGE_FORMAT, #cond, TLN::Detail::sourceFileForMessage(__FILE__).constData(), __LINE__); \
    } while (false)

#define TLN_ASSERT_X(cond, where, what)                                                            \
    do {                                                                                           \
        if (Q_UNLIKELY(!(cond)))                                                                   \
            qCritical("ASSERT failure in %s: \"%s\", file %s, line %d", where, what,                \
                TLN::Detail::sourceFileForMessage(__FILE__).constData(), __LINE__);                \
    } while (false)

#define TLN_ENFORCE(cond)                                                                          \
    do {                                                                                           \
        if (Q_UNLIKELY(!(cond)))                                                                   \
            qFatal("ENFORCE: \"%s\" in file %s, line %d", #cond,                                   \
                TLN::Detail::sourceFileForMessage(__FILE__).constData(), __LINE__);               \
    } while (false)

