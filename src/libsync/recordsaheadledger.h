#pragma once

#include <QHash>
#include <QString>

#include <algorithm>
#include <optional>

namespace TLN {

/// The bookkeeping shared by the records a transfer writes ahead for the transfers queued after
/// it: which files have one, in which batch it was written, and which batches are on disk.
///
/// `Entry` carries a `quint64 batch`, the batch its record was written in.
template <typename Entry>
class RecordsAheadLedger
{
public:
    /// Marks the records of `batch` as on disk.
    void markDurable(quint64 batch) { _durableBatch = std::max(_durableBatch, batch); }

    /// Whether the record of the entry is on disk.
    [[nodiscard]] bool isDurable(const Entry &entry) const { return entry.batch <= _durableBatch; }

    /// The entry of `file`, if its record was written ahead and is still unused.
    [[nodiscard]] const Entry *find(const QString &file) const
    {
        const auto it = _entries.constFind(file);
        return it == _entries.cend() ? nullptr : &it.value();
    }

    /// Takes the entry of `file` out: its transfer now owns the record.
    std::optional<Entry> take(const QString &file)
    {
        const auto it = _entries.find(file);
        if (it == _entries.end())
            return std::nullopt;
        Entry entry = std::move(it.value());
        _entries.erase(it);
        return entry;
    }

    [[nodiscard]] qsizetype size() const { return _entries.size(); }

protected:
    /// A new batch number, above every one handed out before.
    quint64 nextBatch() { return ++_lastBatch; }

    QHash<QString, Entry> _entries;

private:
    quint64 _lastBatch = 0;
    /// Every batch up to this one is on disk. Commits run in order, so one number tells.
    quint64 _durableBatch = 0;
};

} // namespace TLN
