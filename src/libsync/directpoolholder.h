#pragma once

#include "directconnectionpool.h"

#include <QObject>

namespace TLN {

/// Holds the direct transport's connections for the object whose child it is (the account's
/// access manager), so that they live exactly as long as it does.
class DirectPoolHolder : public QObject
{
    Q_OBJECT
public:
    explicit DirectPoolHolder(QObject *parent)
        : QObject(parent)
    {
    }

    DirectConnectionPool pool;
};

} // namespace TLN
