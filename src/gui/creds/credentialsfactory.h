#pragma once

#include <QString>

namespace TLN {

class AbstractCredentials;

/// Creates the credentials of an account from the auth type stored in the settings file.
namespace CredentialsFactory {

/// A new credentials object that the caller owns; an unknown type gives dummy credentials.
AbstractCredentials *create(const QString &type);

} // namespace CredentialsFactory

} // namespace TLN
