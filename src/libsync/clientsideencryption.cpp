#include "clientsideencryption.h"

namespace TLN {

ClientSideEncryption::ClientSideEncryption() = default;

} // namespace TLN
