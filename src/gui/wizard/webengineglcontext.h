#pragma once

namespace TLN {

/// The OpenGL context the web engine composes its pages in, shared with all others.
///
/// Linked into the program, the engine makes that context as soon as the application exists,
/// which starts the OpenGL driver (a software rasteriser on machines without a graphics device)
/// in every run, though most never show a login page. A program drawn in software hands Qt a
/// context that is made only with the first login page instead.
class WebEngineGlContext
{
public:
    /// Before the application exists: the shared context is left to be made on first use.
    static void deferUntilFirstPage();
    /// Before the engine's first object: makes the shared context when it was left for later.
    static void makeDeferred();
};

} // namespace TLN
