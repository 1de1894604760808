#pragma once

#include <QString>

#include <memory>

namespace TLN::Platform::CloudFilter {

/// The filter process: it watches the opens of files in the user's sync roots (fanotify
/// permission events) and holds another program's open of a placeholder without content until
/// the connected provider has fetched it, or fails it with an errno the opener can report:
/// EAGAIN while no provider serves the root, EIO when the fetch failed, was cut, or did not
/// progress within the provider's time-out, or when the placeholder lies outside every sync
/// root. An opener that gets a signal while held is let go with EIO at once. A provider that
/// goes away mid-fetch leaves the placeholder as it was: size and time kept, content dropped.
/// A placeholder without content that another program moves out of its root is moved back, so
/// that neither an unreadable file outside nor a deletion on the server follows from it.
/// Each provider that serves a root gets a descriptor of the watching group: when the filter
/// dies the group and its marks live on in the provider, opens wait in it instead of reading
/// the empty stand-in, and the provider starts a new filter that takes the group over.
class Service
{
public:
    Service();
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    /// Takes the fanotify group, the lock of the user's filter and the socket. Fails (with a
    /// reason) when the right to watch opens is missing or another filter of the user runs.
    /// An `adoptedGroup` is the group of a filter that stopped, which a provider kept: its
    /// marks stay, and the opens it had taken but not answered are refused first.
    bool open(QString *error, int adoptedGroup = -1);
    /// Serves until told to stop, or until its socket is removed (the runtime folder went).
    int run();

    struct Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace TLN::Platform::CloudFilter
