// The entry point of the window module (see run_window.h). Everything of the server it calls is
// the executable's own: the executable exports its symbols, and the module carries only the window.

#include "ui/run_window.h"

extern "C" __attribute__((visibility("default"))) int painel_run_window(painel::ServerController& dm, int& argc,
                                                                        char** argv) {
  return painel::RunWindow(dm, argc, argv);
}

// The executable looks the entry up by name and calls it as this type.
[[maybe_unused]] static constexpr painel::RunWindowEntry kEntry = &painel_run_window;
