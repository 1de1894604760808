#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>
#include <QString>
#include <QStringBuilder>

#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace TLN {

/// Where the values of all set LazyFields of one type live, keyed by the field's address.
template <typename T>
struct LazyFieldValues
{
    std::mutex mutex;
    std::unordered_map<const void *, T> values;
};

/// One table per type for the whole process (defined once in the library, so that fields read
/// in another module find the values set here); only the types below have one.
template <typename T>
LazyFieldValues<T> &lazyFieldValues();
template <>
TLN_SYNC_EXPORT LazyFieldValues<QString> &lazyFieldValues<QString>();
template <>
TLN_SYNC_EXPORT LazyFieldValues<QByteArray> &lazyFieldValues<QByteArray>();
template <>
TLN_SYNC_EXPORT LazyFieldValues<qint64> &lazyFieldValues<qint64>();

/// A value that most objects of a kind leave unset: one byte wide in the object, the value (once
/// set) in a table of the process keyed by the field's address. Reads of an unset field see a
/// default value and touch no table; assigning a null value (or a zero number) removes it again. The item of
/// a sync run has more than a dozen such fields (error texts, lock details, rename target...) and a run
/// holds an item for every file it changes, so the fields it rarely needs should cost next to
/// nothing on each. The table is locked for every access of a set field: items and listing
/// entries are built on worker threads too. A field moved or copied takes its value along; never
/// relocated by a raw byte copy: its holders are not trivially copyable, so containers move them
/// (never declare a type holding one Q_RELOCATABLE_TYPE).
template <typename T>
class LazyField
{
public:
    LazyField() = default;
    // Explicit, so that a mix with a T (as in `a ? field : text`) reads the field as a T.
    explicit LazyField(const T &value) { assign(value); }
    explicit LazyField(T &&value) { assign(std::move(value)); }
    LazyField(const LazyField &other)
    {
        if (other._set)
            assign(T(other.get()));
    }
    LazyField(LazyField &&other) noexcept { takeFrom(other); }
    ~LazyField() { clear(); }

    LazyField &operator=(const LazyField &other)
    {
        if (this != &other)
            assign(T(other.get()));
        return *this;
    }
    LazyField &operator=(LazyField &&other) noexcept
    {
        if (this != &other) {
            clear();
            takeFrom(other);
        }
        return *this;
    }
    LazyField &operator=(const T &value)
    {
        assign(value);
        return *this;
    }
    LazyField &operator=(T &&value)
    {
        assign(std::move(value));
        return *this;
    }
    template <typename U>
        requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, LazyField>
            && std::is_constructible_v<T, U &&>)
    LazyField &operator=(U &&value)
    {
        assign(T(std::forward<U>(value)));
        return *this;
    }

    [[nodiscard]] const T &get() const
    {
        if (!_set)
            return empty();
        // The table's nodes stay where they are while others come and go; only this field's
        // owner changes or removes this one.
        LazyFieldValues<T> &table = lazyFieldValues<T>();
        const std::lock_guard lock(table.mutex);
        return table.values.find(this)->second;
    }
    operator const T &() const { return get(); } // NOLINT(google-explicit-constructor): reads as a T
    const T *operator->() const { return &get(); }

    // The reading members of QString and QByteArray that callers use on these fields.
    [[nodiscard]] bool isEmpty() const { return get().isEmpty(); }
    [[nodiscard]] bool isNull() const { return get().isNull(); }
    [[nodiscard]] qsizetype size() const { return get().size(); }
    template <typename... A>
    [[nodiscard]] auto startsWith(A &&...args) const
    {
        return get().startsWith(std::forward<A>(args)...);
    }
    template <typename... A>
    [[nodiscard]] auto endsWith(A &&...args) const
    {
        return get().endsWith(std::forward<A>(args)...);
    }
    template <typename... A>
    [[nodiscard]] auto contains(A &&...args) const
    {
        return get().contains(std::forward<A>(args)...);
    }
    template <typename... A>
    [[nodiscard]] auto arg(A &&...args) const
    {
        return get().arg(std::forward<A>(args)...);
    }
    template <typename... A>
    [[nodiscard]] auto mid(A &&...args) const
    {
        return get().mid(std::forward<A>(args)...);
    }
    template <typename... A>
    [[nodiscard]] auto left(A &&...args) const
    {
        return get().left(std::forward<A>(args)...);
    }
    template <typename... A>
    [[nodiscard]] auto section(A &&...args) const
    {
        return get().section(std::forward<A>(args)...);
    }
    template <typename... A>
    [[nodiscard]] auto lastIndexOf(A &&...args) const
    {
        return get().lastIndexOf(std::forward<A>(args)...);
    }
    template <typename... A>
    [[nodiscard]] auto indexOf(A &&...args) const
    {
        return get().indexOf(std::forward<A>(args)...);
    }
    template <typename... A>
    [[nodiscard]] auto compare(A &&...args) const
    {
        return get().compare(std::forward<A>(args)...);
    }
    [[nodiscard]] auto toUtf8() const { return get().toUtf8(); }
    [[nodiscard]] auto toHex() const { return get().toHex(); }
    [[nodiscard]] auto toBase64() const { return get().toBase64(); }
    [[nodiscard]] auto toLower() const { return get().toLower(); }
    [[nodiscard]] auto constData() const { return get().constData(); }

    void clear()
    {
        if (!_set)
            return;
        LazyFieldValues<T> &table = lazyFieldValues<T>();
        const std::lock_guard lock(table.mutex);
        table.values.erase(this);
        _set = false;
    }
    /// The value to change in place; creates it if unset.
    T &edit()
    {
        LazyFieldValues<T> &table = lazyFieldValues<T>();
        const std::lock_guard lock(table.mutex);
        _set = true;
        return table.values[this];
    }
    template <typename U>
    LazyField &operator+=(const U &tail)
    {
        edit() += tail;
        return *this;
    }
    template <typename... A>
    LazyField &append(A &&...args)
    {
        edit().append(std::forward<A>(args)...);
        return *this;
    }
    template <typename... A>
    LazyField &prepend(A &&...args)
    {
        edit().prepend(std::forward<A>(args)...);
        return *this;
    }
    template <typename... A>
    void chop(A &&...args)
    {
        if (_set)
            edit().chop(std::forward<A>(args)...);
    }

    /// Sets one part of a value made of several (the details of a lock, say): a null part on an
    /// unset field creates nothing, and a value whose parts are all null again is removed, so a
    /// holder that leaves every part unset costs no table entry.
    // The class is named again so that the declaration stays valid for a field of a plain number.
    template <typename S, typename M, typename V>
        requires std::is_same_v<S, T>
    void setPart(M S::*part, V &&value)
    {
        M converted(std::forward<V>(value));
        if (!_set && isNullValue(converted))
            return;
        T &whole = edit();
        whole.*part = std::move(converted);
        if (isNullValue(whole))
            clear();
    }

    friend bool operator==(const LazyField &a, const LazyField &b) { return a.get() == b.get(); }
    template <typename U>
        requires(!std::is_same_v<std::decay_t<U>, LazyField>)
    friend bool operator==(const LazyField &a, const U &b)
    {
        return a.get() == b;
    }

private:
    template <typename V>
    static bool isNullValue(const V &value)
    {
        if constexpr (std::is_arithmetic_v<V>)
            return value == V();
        else
            return value.isNull();
    }
    static const T &empty()
    {
        static const T value {};
        return value;
    }
    template <typename V>
    void assign(V &&value)
    {
        if (isNullValue(value)) {
            clear();
        } else {
            edit() = std::forward<V>(value);
        }
    }
    void takeFrom(LazyField &other)
    {
        if (!other._set)
            return;
        LazyFieldValues<T> &table = lazyFieldValues<T>();
        const std::lock_guard lock(table.mutex);
        auto node = table.values.extract(&other);
        node.key() = this;
        table.values.insert(std::move(node));
        other._set = false;
        _set = true;
    }

    bool _set = false;
};

} // namespace TLN

/// Lets these fields take part in string building like the values they hold.
template <>
struct QConcatenable<TLN::LazyField<QString>> : private QAbstractConcatenable
{
    using type = TLN::LazyField<QString>;
    using ConvertTo = QString;
    enum { ExactSize = true };
    static qsizetype size(const type &a) { return a.get().size(); }
    static inline void appendTo(const type &a, QChar *&out) { QConcatenable<QString>::appendTo(a.get(), out); }
};

template <>
struct QConcatenable<TLN::LazyField<QByteArray>> : private QAbstractConcatenable
{
    using type = TLN::LazyField<QByteArray>;
    using ConvertTo = QByteArray;
    enum { ExactSize = true };
    static qsizetype size(const type &a) { return a.get().size(); }
    static inline void appendTo(const type &a, char *&out) { QConcatenable<QByteArray>::appendTo(a.get(), out); }
};
