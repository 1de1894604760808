#pragma once

#include "encryptionprompts.h"
#include "tolvanesynclib.h"

namespace TLN {

/// Asks encryption's questions in dialogs: "e2ePassphraseDialog" for the recovery phrase,
/// "e2ePinDialog" for a token's PIN and the message box "e2ePinFailedBox" when the token refuses
/// it.
class TLN_SYNC_EXPORT EncryptionDialogs : public EncryptionPrompts
{
public:
    /// Makes the dialogs the process-wide prompts (once; later calls change nothing).
    static void install();

    bool askPassphrase(const QString &title, const QString &prompt, QString &text) override;
    bool askPin(QWidget *parent, const QString &title, const QString &label, QString &pin) override;
    void showPinRejected(QWidget *parent, const QString &title, const QString &text) override;
};

} // namespace TLN
