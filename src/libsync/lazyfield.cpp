#include "lazyfield.h"

namespace TLN {

// Left to the end of the process on purpose: items may still be destroyed by static destructors.
template <>
LazyFieldValues<QString> &lazyFieldValues<QString>()
{
    static auto *table = new LazyFieldValues<QString>;
    return *table;
}

template <>
LazyFieldValues<QByteArray> &lazyFieldValues<QByteArray>()
{
    static auto *table = new LazyFieldValues<QByteArray>;
    return *table;
}

template <>
LazyFieldValues<qint64> &lazyFieldValues<qint64>()
{
    static auto *table = new LazyFieldValues<qint64>;
    return *table;
}

} // namespace TLN
