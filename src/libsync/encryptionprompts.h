#pragma once

#include "tolvanesynclib.h"

#include <QString>

class QWidget;

namespace TLN {

/// The questions end-to-end encryption asks its user: the recovery phrase and a token's PIN.
/// The sync library asks them through this interface; the windows of the desktop program answer
/// them (EncryptionDialogs). Without an instance (a program without windows) every question
/// counts as cancelled.
class TLN_SYNC_EXPORT EncryptionPrompts
{
public:
    virtual ~EncryptionPrompts();

    /// Asks for the recovery phrase; `text` comes in as the previous entry. False when cancelled.
    virtual bool askPassphrase(const QString &title, const QString &prompt, QString &text) = 0;
    /// Asks for a PIN, hidden while typed; `parent` may be null. False when cancelled.
    virtual bool askPin(QWidget *parent, const QString &title, const QString &label, QString &pin) = 0;
    /// Tells the user that the token refused the PIN; returns once the message is closed.
    virtual void showPinRejected(QWidget *parent, const QString &title, const QString &text) = 0;

    /// The process-wide prompts, or null. Not owned.
    static EncryptionPrompts *instance();
    static void setInstance(EncryptionPrompts *prompts);
};

} // namespace TLN
