#pragma once

#include <QByteArray>

#include <openssl/bio.h>

#include <memory>

namespace TLN::TestServer {

/// An OpenSSL object freed by its own free function.
template<typename T, void (*Free)(T *)> using OpenSslPtr = std::unique_ptr<T, decltype([](T *p) { Free(p); })>;

/// What a memory BIO holds.
inline QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

} // namespace TLN::TestServer
