#pragma once

#include <optional>

namespace TLN {

/// A TLS key or certificate that exists only once it is given or needed: making even an empty
/// one loads the TLS back end, which credentials on a plain HTTP server never use.
template <typename T>
class DeferredTlsValue
{
public:
    DeferredTlsValue() = default;
    DeferredTlsValue(const T &value)
        : _value(value)
    { }
    DeferredTlsValue &operator=(const T &value)
    {
        _value = value;
        return *this;
    }

    [[nodiscard]] bool isNull() const { return !_value || _value->isNull(); }
    [[nodiscard]] T value() const { return _value ? *_value : T(); }
    /// For functions that fill the value in.
    T *writable()
    {
        if (!_value)
            _value.emplace();
        return &*_value;
    }

private:
    std::optional<T> _value;
};

} // namespace TLN
