#pragma once

#include <QDate>
#include <QObject>

namespace TLN::Quick {

/// The back end of a date input: one date with an optional minimum and maximum, as dates, as
/// milliseconds (the start of the day in UTC) and as text in the user's short date format.
class DateFieldBackend : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QDate date READ date WRITE setDate NOTIFY dateChanged)
    Q_PROPERTY(qint64 dateMsecs READ dateMsecs WRITE setDateMsecs NOTIFY dateMsecsChanged)
    Q_PROPERTY(QString dateString READ dateString WRITE setDateString NOTIFY dateStringChanged)
    Q_PROPERTY(QDate minimumDate READ minimumDate WRITE setMinimumDate NOTIFY minimumDateChanged)
    Q_PROPERTY(qint64 minimumDateMsecs READ minimumDateMsecs WRITE setMinimumDateMsecs NOTIFY minimumDateMsecsChanged)
    Q_PROPERTY(QDate maximumDate READ maximumDate WRITE setMaximumDate NOTIFY maximumDateChanged)
    Q_PROPERTY(qint64 maximumDateMsecs READ maximumDateMsecs WRITE setMaximumDateMsecs NOTIFY maximumDateMsecsChanged)
    Q_PROPERTY(bool validDate READ validDate NOTIFY validDateChanged)

public:
    explicit DateFieldBackend(QObject *parent = nullptr);

    [[nodiscard]] QDate date() const { return _date; }
    [[nodiscard]] qint64 dateMsecs() const;
    [[nodiscard]] QString dateString() const;
    [[nodiscard]] QDate minimumDate() const { return _minimumDate; }
    [[nodiscard]] qint64 minimumDateMsecs() const;
    /// Tomorrow of the local calendar, as the start of that day in UTC: the first day a share
    /// may expire on.
    Q_INVOKABLE [[nodiscard]] qint64 tomorrowMsecs() const;
    [[nodiscard]] QDate maximumDate() const { return _maximumDate; }
    [[nodiscard]] qint64 maximumDateMsecs() const;
    [[nodiscard]] bool validDate() const;

    /// The start of the date's day in UTC, in milliseconds since the epoch (0 for no date).
    static qint64 utcStartMsecs(const QDate &date);
    /// The UTC calendar date of the instant.
    static QDate utcDate(qint64 msecs);

public Q_SLOTS:
    void setDate(const QDate &date);
    void setDateMsecs(qint64 dateMsecs);
    void setDateString(const QString &dateString);
    void setMinimumDate(const QDate &minimumDate);
    void setMinimumDateMsecs(qint64 minimumDateMsecs);
    void setMaximumDate(const QDate &maximumDate);
    void setMaximumDateMsecs(qint64 maximumDateMsecs);

Q_SIGNALS:
    void dateChanged();
    void dateMsecsChanged();
    void dateStringChanged();
    void minimumDateChanged();
    void minimumDateMsecsChanged();
    void maximumDateChanged();
    void maximumDateMsecsChanged();
    void validDateChanged();

private:
    QDate _date = QDate::currentDate();
    QDate _minimumDate;
    QDate _maximumDate;
    QString _dateFormat;
    QString _leadingZeroDateFormat;
};

} // namespace TLN::Quick
