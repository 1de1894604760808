#pragma once

#include "tolvanesynclib.h"

#include <QColor>
#include <QImage>

namespace TLN {

class Account;

/// What the windows show of an account: its picture and the server's theming colours. The
/// account keeps them as plain values (a variant, colour names), so that the sync library does
/// not need the GUI modules; these functions turn them into images and colours.
namespace AccountAppearance {

TLN_SYNC_EXPORT QImage avatar(const Account &account);
/// Stores the picture and tells the account's listeners (accountChangedAvatar).
TLN_SYNC_EXPORT void setAvatar(Account &account, const QImage &image);

/// The server's colour; the branding's default while the server names none it can be read as.
TLN_SYNC_EXPORT QColor serverColor(const Account &account);
TLN_SYNC_EXPORT QColor headerColor(const Account &account);
/// The server's text colour; white while it names none.
TLN_SYNC_EXPORT QColor headerTextColor(const Account &account);
/// The server's colour darkened for text and lines on light backgrounds; dark colours as they are.
TLN_SYNC_EXPORT QColor accentColor(const Account &account);

} // namespace AccountAppearance

} // namespace TLN
