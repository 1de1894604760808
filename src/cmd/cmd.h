#pragma once

#include <QObject>

namespace TLN {
class ProgressInfo;
}

/// Receives the progress of one sync run of the command-line client.
class Cmd : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public Q_SLOTS:
    void transmissionProgressSlot(const TLN::ProgressInfo &progress);
};
