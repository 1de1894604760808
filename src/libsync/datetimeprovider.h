#pragma once

#include "tolvanesynclib.h"

#include <QDate>
#include <QDateTime>

namespace TLN {

/// The current date and time, replaceable where a fixed clock is needed.
class TLN_SYNC_EXPORT DateTimeProvider
{
public:
    DateTimeProvider() = default;
    DateTimeProvider(const DateTimeProvider &) = default;
    DateTimeProvider &operator=(const DateTimeProvider &) = default;
    virtual ~DateTimeProvider();

    virtual QDateTime currentDateTime() const;
    virtual QDate currentDate() const;
};

} // namespace TLN
