/*
 * Holds one date and two optional limits as QDate values and derives the millisecond and text
 * forms from them on each read. The millisecond and text setters convert their input and pass it
 * to the matching QDate setter, which alone stores the value and emits the signals. Both
 * directions of the millisecond conversion use UTC, so a date survives the round trip in any local
 * time zone.
 */
#include "datefieldbackend.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace TLN::Quick {

DateFieldBackend::DateFieldBackend(QObject *parent)
    : QObject(parent)
{
    // Years always show four digits, and typed text may give the month with a leading zero.
    static const QRegularExpression twoDigitYear(QStringLiteral("(?<!y)y{2}(?!y)"));
    // The look-arounds accept only a lone M: "M/d/yyyy" becomes "MM/d/yyyy", while "MM" and the
    // month names "MMM" and "MMMM" stay as they are. The year pattern likewise turns "dd.MM.yy"
    // into "dd.MM.yyyy" and leaves "yyyy" alone.
    static const QRegularExpression singleMonth(QStringLiteral("(?<!M)M{1}(?!M)"));
    _dateFormat = QLocale::system().dateFormat(QLocale::ShortFormat);
    if (const auto match = twoDigitYear.match(_dateFormat); match.hasMatch())
        _dateFormat.replace(match.capturedStart(), match.capturedLength(), QStringLiteral("yyyy"));
    _leadingZeroDateFormat = _dateFormat;
    if (const auto match = singleMonth.match(_leadingZeroDateFormat); match.hasMatch())
        _leadingZeroDateFormat.replace(match.capturedStart(), match.capturedLength(), QStringLiteral("MM"));
}

// 2 January 1970 gives 86400000. Days before 1970 give negative values, and 1 January 1970 gives
// 0, the same as no date.
qint64 DateFieldBackend::utcStartMsecs(const QDate &date)
{
    return date.isValid() ? QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() : 0;
}

QDate DateFieldBackend::utcDate(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).date();
}

qint64 DateFieldBackend::dateMsecs() const
{
    return utcStartMsecs(_date);
}

QString DateFieldBackend::dateString() const
{
    return QLocale::system().toString(_date, _dateFormat);
}

qint64 DateFieldBackend::minimumDateMsecs() const
{
    return utcStartMsecs(_minimumDate);
}

qint64 DateFieldBackend::tomorrowMsecs() const
{
    return utcStartMsecs(QDate::currentDate().addDays(1));
}

qint64 DateFieldBackend::maximumDateMsecs() const
{
    return utcStartMsecs(_maximumDate);
}

// Both limits are inclusive: a date equal to the minimum or maximum is valid. An unset limit
// converts to 0 and is skipped by the same test.
bool DateFieldBackend::validDate() const
{
    if (!_date.isValid())
        return false;
    // A limit on or before 1 January 1970 counts as no limit.
    if (minimumDateMsecs() > 0 && _date < _minimumDate)
        return false;
    if (maximumDateMsecs() > 0 && _date > _maximumDate)
        return false;
    return true;
}

void DateFieldBackend::setDate(const QDate &date)
{
    if (date == _date)
        return;
    // Stored before the first signal, so a receiver that reads any of the forms already gets the
    // new date.
    _date = date;
    Q_EMIT dateChanged();
    Q_EMIT dateMsecsChanged();
    Q_EMIT dateStringChanged();
    Q_EMIT validDateChanged();
}

void DateFieldBackend::setDateMsecs(qint64 dateMsecs)
{
    if (dateMsecs == this->dateMsecs())
        return;
    // The time of day is dropped: 90000000 is stored as 2 January 1970 and reads back as 86400000.
    // If that day was already set, setDate() emits nothing.
    setDate(utcDate(dateMsecs));
}

void DateFieldBackend::setDateString(const QString &dateString)
{
    // Two-digit years are read in the 1900s, the locale parser's base year here.
    const QLocale locale = QLocale::system();
    QDate date = locale.toDate(dateString, _dateFormat);
    if (!date.isValid())
        date = locale.toDate(dateString, _leadingZeroDateFormat);
    // Text that neither format can read is stored as an invalid date, so validDate() turns false
    // instead of the old date staying in place.
    setDate(date);
}

void DateFieldBackend::setMinimumDate(const QDate &minimumDate)
{
    if (minimumDate == _minimumDate)
        return;
    _minimumDate = minimumDate;
    Q_EMIT minimumDateChanged();
    Q_EMIT minimumDateMsecsChanged();
    // A new limit never moves the date itself; it can only change whether that date is valid.
    Q_EMIT validDateChanged();
}

void DateFieldBackend::setMinimumDateMsecs(qint64 minimumDateMsecs)
{
    // With no minimum set, 0 equals the current value and changes nothing. With one set, 0 stores
    // 1 January 1970, which validDate() treats as no limit.
    if (minimumDateMsecs == this->minimumDateMsecs())
        return;
    setMinimumDate(utcDate(minimumDateMsecs));
}

void DateFieldBackend::setMaximumDate(const QDate &maximumDate)
{
    if (maximumDate == _maximumDate)
        return;
    _maximumDate = maximumDate;
    Q_EMIT maximumDateChanged();
    Q_EMIT maximumDateMsecsChanged();
    // Validity depends on the limit as well as the date, so it is announced here too.
    Q_EMIT validDateChanged();
}

void DateFieldBackend::setMaximumDateMsecs(qint64 maximumDateMsecs)
{
    if (maximumDateMsecs == this->maximumDateMsecs())
        return;
    setMaximumDate(utcDate(maximumDateMsecs));
}

} // namespace TLN::Quick
