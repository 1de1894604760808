/*
 * Keeps a process-wide pointer to the current prompts, which a destroyed instance clears only if
 * it is still the registered one.
 */
#include "encryptionprompts.h"

namespace TLN {

namespace {
EncryptionPrompts *currentPrompts = nullptr;
}

EncryptionPrompts::~EncryptionPrompts()
{
    if (currentPrompts == this)
        currentPrompts = nullptr;
}

EncryptionPrompts *EncryptionPrompts::instance()
{
    return currentPrompts;
}

void EncryptionPrompts::setInstance(EncryptionPrompts *prompts)
{
    currentPrompts = prompts;
}

} // namespace TLN
