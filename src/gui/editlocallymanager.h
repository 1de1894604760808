#pragma once

#include <QObject>
#include <QUrl>

namespace TLN {

/// Opens a server file for editing on request of the web interface. A placeholder that only
/// logs; the shell integration fills it in later.
class EditLocallyManager : public QObject
{
    Q_OBJECT
public:
    static EditLocallyManager *instance();

public Q_SLOTS:
    void handleRequest(const QUrl &url);

private:
    EditLocallyManager() = default;
};

} // namespace TLN
