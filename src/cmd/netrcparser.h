#pragma once

#include <QHash>
#include <QPair>
#include <QString>

namespace TLN {

/// Reads login and password per host from a netrc file (the "machine", "default", "login" and
/// "password" keywords; every other keyword's value is skipped).
class NetrcParser
{
public:
    using LoginPair = QPair<QString, QString>;

    /// `file` empty: the ".netrc" in the user's home folder.
    explicit NetrcParser(const QString &file = QString());

    /// True when at least one machine entry or a non-empty default entry was read.
    bool parse();
    /// Why the file could not be read; empty when it was read (even when it held no entry).
    [[nodiscard]] QString errorString() const { return _errorString; }
    /// The entry of exactly this host, else the default entry (which may be empty).
    [[nodiscard]] LoginPair loginFor(const QString &host) const;

    [[nodiscard]] QString fileLocation() const { return _netrcLocation; }

private:
    void commitEntry(const QString &machine, const LoginPair &pair, bool isDefault);

    QHash<QString, LoginPair> _entries;
    LoginPair _default;
    QString _netrcLocation;
    QString _errorString;
};

} // namespace TLN
