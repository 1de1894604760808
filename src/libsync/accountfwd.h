/*
 * Lets headers pass AccountPtr around without including the full Account class.
 */
#pragma once

#include <QSharedPointer>

namespace TLN {

class Account;
using AccountPtr = QSharedPointer<Account>;

} // namespace TLN
