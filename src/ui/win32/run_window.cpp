/*
 * Hands window mode to ExecWindow and returns its result.
 */
#include "ui/run_window.h"

#include "ui/win32/main_window.h"

namespace painel {

// The last two parameters are ignored.
int RunWindow(ServerController& dm, int&, char**) { return ExecWindow(dm); }

}  // namespace painel
