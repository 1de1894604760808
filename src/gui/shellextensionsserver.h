#pragma once

#include <QObject>

namespace TLN {

/// The server the file manager's shell extensions talk to. A placeholder that serves nothing; the
/// shell integration fills it in later.
class ShellExtensionsServer : public QObject
{
    Q_OBJECT
public:
    explicit ShellExtensionsServer(QObject *parent = nullptr);
};

} // namespace TLN
