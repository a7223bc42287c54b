// nimbra-painel: the call server of a call-panel installation.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <pthread.h>

#include "core/server_controller.h"
#include "ui/run_window.h"

namespace {

constexpr const char* kUsage =
    "Usage: nimbra-painel [GUI | --help]\n"
    "\n"
    "The call server of a call-panel installation: accepts WebSocket clients (panels and\n"
    "stations) on one TCP port and relays every text message to every connected client.\n"
    "\n"
    "With no argument it serves in the foreground until SIGTERM or SIGINT (Ctrl-C); every log\n"
    "line goes to standard output as it happens, errors to standard error. A server that cannot\n"
    "start (bad setting, port in use) ends with exit code 1.\n"
    "\n"
    "GUI (any case) opens the operator window instead: Start and Stop, and the log.\n"
    "\n"
    "Settings: PAINEL.INI beside the executable, section [NIMBRA]:\n"
    "  Porta        TCP port (default 5414; 0 picks a free one)\n"
    "  Origens      comma-separated web origins allowed to connect (default: any)\n"
    "  MaxMensagem  largest message in bytes (default 16777216)\n"
    "  MaxFila      bytes queued for one slow client before it is dropped (default 67108864)\n"
    "  MaxLog       log lines kept in memory (default 100000)\n";

bool IsHelp(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "/?" || arg == "-?";
}

/// Serves until SIGTERM or SIGINT, then stops in order: every client gets its close frame and
/// its disconnection line before "#Servidor parado".
int RunHeadless() {
  // Blocked before any worker thread exists, so only sigwait below ever sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  painel::ServerController dm;
  dm.SetLogSink([](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  try {
    dm.DataModuleCreate();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;  // a service that does not listen must not look like it runs
  }
  int signal = 0;
  sigwait(&stop_signals, &signal);
  dm.WSServerStop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && painel::IsWindowMode(argv[1])) {
    try {
      painel::ServerController dm;  // first: the server listens before the window exists
      return painel::RunWindow(dm, argc, argv);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc > 1) {
    std::fprintf(stderr, "nimbra-painel: unknown argument '%s'\n\n%s", argv[1], kUsage);
    return 2;
  }
  try {
    return RunHeadless();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
