#pragma once
// The window mode of the start-up, free of any window system's headers.

#include <string_view>

namespace painel {

class ServerController;

/// true when the first command-line argument asks for the operator window: "GUI" in any case.
bool IsWindowMode(std::string_view first_argument);

/// Runs the operator window: creates the controller's server first (an error is shown in a modal
/// box and the window opens all the same), then shows the window until the operator closes it.
/// The window is gone when this returns; `dm` must outlive the call. Returns the exit code.
int RunWindow(ServerController& dm, int& argc, char** argv);

}  // namespace painel
