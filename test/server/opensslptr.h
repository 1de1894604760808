#pragma once

#include <memory>

namespace TLN::TestServer {

/// An OpenSSL object freed by its own free function.
template<typename T, void (*Free)(T *)> using OpenSslPtr = std::unique_ptr<T, decltype([](T *p) { Free(p); })>;

} // namespace TLN::TestServer
