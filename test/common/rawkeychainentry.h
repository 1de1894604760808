#pragma once

// Keychain entries read and written as they are stored, around the code under test; for tests
// that link tolvanesync and qt6keychain and run with the session's secret service.

#include "theme.h"

#include <QSignalSpy>

#include <qt6keychain/keychain.h>

namespace TLN::Test {

struct RawKeychainEntry
{
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

/// One entry of the application's keychain service, with no chunking or key forms applied.
inline RawKeychainEntry readRawKeychainEntry(const QString &name)
{
    QKeychain::ReadPasswordJob job(Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setKey(name);
    QSignalSpy spy(&job, &QKeychain::Job::finished);
    job.start();
    // A job may end inside start(): waiting then would wait for a second end that never comes.
    if (spy.isEmpty())
        spy.wait(10000);
    return { job.error(), job.binaryData() };
}

inline bool writeRawKeychainEntry(const QString &name, const QByteArray &data)
{
    QKeychain::WritePasswordJob job(Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setKey(name);
    job.setBinaryData(data);
    QSignalSpy spy(&job, &QKeychain::Job::finished);
    job.start();
    return (!spy.isEmpty() || spy.wait(10000)) && job.error() == QKeychain::NoError;
}

} // namespace TLN::Test
