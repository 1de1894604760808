#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QCoreApplication>
#include <QString>
#include <QUrl>

namespace TLN {

/// Decides where a request of an account may go, and where a redirect may take one: only to the
/// web (http, https), never to an address of this computer or of its local link (where metadata
/// and admin services listen) unless the account's own server is there, and a request that
/// carries the account's data (anything but a plain GET or HEAD) only within the account's own
/// origin. An account whose server is on this computer (or its link) may reach the rest of it. Whatever a server
/// answers, no request then reaches a local file or another scheme.
class TLN_SYNC_EXPORT RequestTargetPolicy
{
    Q_DECLARE_TR_FUNCTIONS(TLN::RequestTargetPolicy)
public:
    enum class Verdict {
        Allowed,
        /// Not http or https, or no host to connect to.
        NotWebAddress,
        /// Loopback, link-local or unspecified, where the account's server is not.
        LocalAddress,
        /// A redirect of a request with the account's data to another origin.
        OutsideAccount,
    };

    /// `accountUrl` is the account's server; empty for a manager of no account, which then only
    /// keeps requests on the web.
    explicit RequestTargetPolicy(const QUrl &accountUrl = QUrl());

    /// Whether a request may be sent to `url`.
    [[nodiscard]] Verdict checkRequest(const QUrl &url) const;
    /// Whether a `verb` request sent to `from` may follow a redirect to `to`.
    [[nodiscard]] Verdict checkRedirect(const QByteArray &verb, const QUrl &from, const QUrl &to) const;

    /// The user-facing text of a refused request to `url`.
    [[nodiscard]] static QString errorText(Verdict verdict, const QUrl &url);

    /// Whether `host` names this computer, its local link or no address at all: loopback
    /// (127/8, ::1, "localhost"), link-local (169.254/16, fe80::/10), unspecified (0.0.0.0, ::),
    /// also in their IPv4-mapped IPv6 forms.
    [[nodiscard]] static bool isLocalHost(const QString &host);
    /// Whether a request may go to a host that resolved to `targetAddresses`, for an account
    /// whose server resolved to `accountAddresses`: no address of this computer or its link
    /// unless the account's server has one of the same kind.
    [[nodiscard]] static Verdict checkResolved(
        const QList<QHostAddress> &targetAddresses, const QList<QHostAddress> &accountAddresses);
    /// Whether a request of `verb` may follow a redirect to another origin: it carries no data
    /// of the account there (its credentials are left behind for another origin).
    [[nodiscard]] static bool mayLeaveAccountOrigin(const QByteArray &verb);

private:
    enum class LocalKind { None, Loopback, LinkLocal, Unspecified };
    [[nodiscard]] static LocalKind localKind(const QString &host);
    [[nodiscard]] bool mayReachLocally(const QString &host) const;

    QUrl _accountUrl;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::RequestTargetPolicy::Verdict)
