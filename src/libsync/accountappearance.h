#pragma once

#include "tolvanesynclib.h"

class QColor;
class QImage;

namespace TLN {

class Account;

/// What the windows show of an account: its picture and the server's theming colours. The
/// account keeps them as plain values (a variant, colour names), so that the sync library does
/// not need the GUI modules; this view, reached through Account::appearance(), turns them into
/// images and colours. Its functions live in the library of the parts that need those modules.
class TLN_SYNC_EXPORT AccountAppearance
{
public:
    explicit AccountAppearance(Account &account)
        : _account(account)
    {
    }

    QImage avatar() const;
    /// Stores the picture and tells the account's listeners (accountChangedAvatar).
    void setAvatar(const QImage &img);

    /// The server's colour; the branding's default while the server named none.
    QColor serverColor() const;
    QColor headerColor() const;
    /// The server's text colour; white while it named none.
    QColor headerTextColor() const;
    /// The server's colour darkened for text and lines on light backgrounds; dark colours as they are.
    QColor accentColor() const;

private:
    Account &_account;
};

} // namespace TLN
