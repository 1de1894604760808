#pragma once

#include "asserts.h"

#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace TLN {

/// A value of type T or an error of type Error. Fallible calls return this instead of throwing.
/// Reading the error of a result that holds a value (or the value of one that holds an error)
/// is a programming error: it logs a critical assertion and yields a default-constructed object.
template <typename T, typename Error>
class Result
{
public:
    Result(T value) : _data(std::in_place_index<0>, std::move(value)) { }
    // Disambiguated by a tag type when T and Error are the same type.
    template <typename E = Error, typename = std::enable_if_t<!std::is_same_v<T, E>>>
    Result(Error error) : _data(std::in_place_index<1>, std::move(error)) { }

    explicit operator bool() const { return _data.index() == 0; }
    bool isValid() const { return _data.index() == 0; }

    const T &operator*() const & { return get(); }
    T operator*() && { return std::move(*std::get_if<0>(&_data)); }
    const T *operator->() const { return &get(); }

    const T &get() const
    {
        if (const T *v = std::get_if<0>(&_data))
            return *v;
        TLN_ASSERT(!"Result holds an error");
        static const T fallback {};
        return fallback;
    }

    const Error &error() const &
    {
        if (const Error *e = std::get_if<1>(&_data))
            return *e;
        TLN_ASSERT(_isError);
        static const Error fallback {};
        return fallback;
    }
    Error error() &&
    {
        if (Error *e = std::get_if<1>(&_data))
            return std::move(*e);
        TLN_ASSERT(_isError);
        return Error {};
    }

private:
    static constexpr bool _isError = false;
    std::variant<T, Error> _data;
};

namespace Detail {
struct NoResultData
{
};
}

/// Success without a value, or an error.
template <typename Error>
class Result<void, Error> : public Result<Detail::NoResultData, Error>
{
public:
    using Result<Detail::NoResultData, Error>::Result;
    Result() : Result<Detail::NoResultData, Error>(Detail::NoResultData {}) { }
};

/// A value or nothing.
template <typename T>
class Optional : public std::optional<T>
{
public:
    using std::optional<T>::optional;
    Optional(const std::optional<T> &o) : std::optional<T>(o) { }
    bool isValid() const { return this->has_value(); }
    const T &get() const { return this->value(); }
};

} // namespace TLN
