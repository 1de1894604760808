#pragma once

namespace TLN {

/// Whether the web engine of the login page runs inside its sandbox.
///
/// The engine's helper refuses to start as root with its sandbox on, and that ends the whole
/// program, which makes the engine as soon as an account wizard opens. Run as root, the engine is
/// let start without its sandbox, but then it shows no page of the server: the wizard logs in
/// through the browser instead. Whoever turned the sandbox off for themselves keeps the page.
class WebEngineSandbox
{
public:
    /// Before the application exists.
    static void turnOffWhenRunAsRoot();
    /// Whether turnOffWhenRunAsRoot() turned it off: the login page must load nothing then.
    [[nodiscard]] static bool turnedOffForRoot();
};

} // namespace TLN
