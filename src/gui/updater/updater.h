#pragma once

#include <QObject>
#include <QUrl>
#include <QUrlQuery>

namespace TLN {

/// The process-wide updater: finds out whether a newer client exists and brings it in.
class Updater : public QObject
{
    Q_OBJECT
public:
    /// The updater, made on first use; null while the update address is unusable.
    static Updater *instance();
    /// The check address with the query that describes this installation; empty when checks
    /// are impossible.
    static QUrl updateUrl();
    static QUrlQuery updateQueryItems();
    static QString clientVersionString();
    static qint64 clientVersionNumber();
    /// Packs "major.minor.patch.build" into one comparable number; an empty text gives 0.
    static qint64 versionNumber(const QString &version);

    virtual void checkForUpdate() = 0;
    /// Sends a check now; the answer updates the state.
    void startUpdateCheck() { checkForUpdate(); }
    virtual bool handleStartup() = 0;

public Q_SLOTS:
    virtual void backgroundCheckForUpdate() = 0;

protected:
    using QObject::QObject;

private:
    static Updater *create();
    static Updater *_instance;
};

} // namespace TLN
