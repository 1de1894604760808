#pragma once

#include <QByteArray>
#include <QString>
#include <QStringBuilder>

#include <memory>
#include <utility>

namespace TLN {

/// A value that most objects of a kind leave unset, stored behind a pointer: one pointer's width
/// while unset, the value on the heap once set. Reads of an unset field see a default value and
/// allocate nothing; assigning a null value frees the storage again. The item of a sync run has a
/// dozen such fields (error texts, lock owner, rename target...) and a run holds an item for every
/// file it changes, so the fields it rarely needs should not cost their full width on each.
template <typename T>
class LazyField
{
public:
    LazyField() = default;
    // Explicit, so that a mix with a T (as in `a ? field : text`) reads the field as a T.
    explicit LazyField(const T &value) { assign(value); }
    explicit LazyField(T &&value) { assign(std::move(value)); }
    LazyField(const LazyField &other) { assign(other.get()); }
    LazyField(LazyField &&other) noexcept = default;
    ~LazyField() = default;

    LazyField &operator=(const LazyField &other)
    {
        if (this != &other)
            assign(other.get());
        return *this;
    }
    LazyField &operator=(LazyField &&other) noexcept = default;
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

    [[nodiscard]] const T &get() const { return _value ? *_value : empty(); }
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

    void clear() { _value.reset(); }
    /// The value to change in place; allocates the storage.
    T &edit()
    {
        if (!_value)
            _value = std::make_unique<T>();
        return *_value;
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
        if (_value)
            _value->chop(std::forward<A>(args)...);
    }

    friend bool operator==(const LazyField &a, const LazyField &b) { return a.get() == b.get(); }
    template <typename U>
        requires(!std::is_same_v<std::decay_t<U>, LazyField>)
    friend bool operator==(const LazyField &a, const U &b)
    {
        return a.get() == b;
    }

private:
    static const T &empty()
    {
        static const T value;
        return value;
    }
    template <typename V>
    void assign(V &&value)
    {
        if (value.isNull()) {
            _value.reset();
        } else if (_value) {
            *_value = std::forward<V>(value);
        } else {
            _value = std::make_unique<T>(std::forward<V>(value));
        }
    }

    std::unique_ptr<T> _value;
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
