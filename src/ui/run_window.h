#pragma once
// The window mode of the start-up, free of any window system's headers.

namespace painel {

class ServerController;

/// Runs the operator window: creates the controller's server first (an error is shown in a modal
/// box and the window opens all the same), then shows the window until the operator closes it.
/// The window is gone when this returns; `dm` must outlive the call. Returns the exit code.
int RunWindow(ServerController& dm, int& argc, char** argv);

/// On Linux the window and Qt live in a module of their own beside the executable, loaded only
/// when the window is asked for: a server run as a service never maps Qt, whose libraries would
/// otherwise be half its memory when idle. The module's one entry point, and its file name.
using RunWindowEntry = int (*)(ServerController& dm, int& argc, char** argv);
inline constexpr const char* kWindowModuleEntry = "painel_run_window";
inline constexpr const char* kWindowModuleFile = "nimbra-painel-window.so";

}  // namespace painel
