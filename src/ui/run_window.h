#pragma once
// The window mode of the start-up, free of any window system's headers.

namespace painel {

class ServerController;

/// Runs the operator window: creates the controller's server first (an error is shown in a modal
/// box and the window opens all the same), then shows the window until the operator closes it.
/// The window is gone when this returns; `dm` must outlive the call. Returns the exit code.
int RunWindow(ServerController& dm, int& argc, char** argv);

}  // namespace painel
