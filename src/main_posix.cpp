// nimbra-painel: the call server of a call-panel installation.

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include "core/log_writer.h"
#include "core/server_controller.h"
#include "service/service_module.h"
#include "service/systemd_backend.h"
#include "text/line_stream.h"
#include "text/text.h"
#include "ui/run_window.h"

namespace {

constexpr const char* kUsage =
    "Usage: nimbra-painel [GUI | /INSTALL | /UNINSTALL] [/SILENT] [--help | --version]\n"
    "\n"
    "The call server of a call-panel installation: accepts WebSocket clients (panels and\n"
    "stations) on one TCP port and relays every text message to every connected client.\n"
    "\n"
    "With no argument it is the service run, in the foreground as systemd runs it: it serves until\n"
    "SIGTERM or SIGINT (Ctrl-C); every log line goes to standard output as it happens, errors to\n"
    "standard error, one line each (control characters escaped: \\n, \\t, \\xNN, \\\\). A slow\n"
    "reader of standard output never holds up the server: lines it cannot take are counted and\n"
    "the count logged. A server that cannot start (bad setting, port in use) ends with exit code 1.\n"
    "\n"
    "  GUI         (first argument, any case) the operator window\n"
    "  /INSTALL    install the systemd unit Nimbra_Painel_Service.service and enable it\n"
    "  /UNINSTALL  disable and remove it (a running service goes on until it stops)\n"
    "  /SILENT     no success message\n"
    "Switches also after \"-\", in any case and position. The unit goes to /etc/systemd/system, or\n"
    "to the directory named by PAINEL_UNIT_DIR (then systemctl is not run).\n"
    "\n"
    "Settings: PAINEL.INI beside the executable, section [NIMBRA]:\n"
    "  Porta        TCP port (default 5414; 0 picks a free one)\n"
    "  Certificado  PEM file (certificate, chain, unencrypted key): TLS (wss://) on the port;\n"
    "               SIGHUP reads it again\n"
    "  Origens      comma-separated web origins allowed to connect (default: any)\n"
    "  MaxMensagem  largest message in bytes (default 16777216, at most 1073741824)\n"
    "  MaxFila      bytes queued for one slow client before it is dropped (default 67108864, at\n"
    "               most 4294967296)\n"
    "  MaxLog       log lines kept in memory (default 100000, at most 10000000)\n"
    "  MaxLogBytes  bytes of log text kept in memory (default 33554432, at most 4294967296)\n"
    "  Redis        redis://[:password@]host[:port][/db]: relay through Redis with other servers\n"
    "               (default: none, this server alone)\n"
    "  RedisCanal   the Redis channel of this installation (default nimbra-painel)\n"
    "  Metricas     addresses or networks allowed to read /health and /metrics (default: off)\n"
    "  Historico    relayed messages sent to each joining client, at most 10000 (default 0: off)\n"
    "  Ping         seconds between server pings, at most 3600 (default 0: off)\n"
    "  MensagensPorSegundo  text messages one client may send a second; past it the client is\n"
    "               closed with 1008 (default 0: off)\n"
    "  Paginas      1: serve the panel and station pages at /painel and /estacao (default 0: off)\n"
    "  Operador     addresses or networks allowed to open the operator's page /operador\n"
    "               (default: off)\n"
    "  Chaves       file of station keys: only a client with a key may send (default: off);\n"
    "               SIGHUP reads it again\n"
    "  Salas        1: the URL's path names the client's room, a message reaches only its room\n"
    "               (default 0: one room)\n"
    "  MaxSalas     rooms at once with Salas=1, at most 10000 (default 100)\n";

// The C library's allocator gives each thread that allocates an arena of its own, up to eight per
// core, and keeps what is freed in it for that thread's next allocations; it also raises its
// threshold for mapping a block of its own each time such a block is freed, so that after one large
// message every later one lands in an arena too. With a worker per CPU, the large buffers of
// messages (up to MaxMensagem each) that the limits (MaxLogBytes, MaxFila, Historico) bound while
// the server holds them then stay in the process once freed, once per arena: on 16 workers the
// process kept twice what the log's budget allows. Two arenas and a fixed threshold make what the
// process keeps independent of the number of workers: a block of 128 KiB or more is mapped for
// itself and given back to the system as soon as it is freed. An operator's own tunables of the
// allocator (GLIBC_TUNABLES=glibc.malloc....) win.
void GiveLargeBuffersBack() {
#ifdef __GLIBC__
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) return;
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
}

bool IsHelp(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "/?" || arg == "-?";
}

/// The log writer's output: all of `text` to standard output, however long the reader takes.
bool WriteToStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};  // a non-blocking descriptor inherited from the caller
      ::poll(&out, 1, -1);
    } else if (errno != EINTR) {
      return false;  // closed by its reader (EPIPE; SIGPIPE is ignored) or unusable
    }
  }
  return true;
}

/// One error on standard error, as one line whatever its text holds. The serving threads report
/// too: one writer at a time, so that lines never mix and the journal's line prefix keeps its place.
void ReportError(std::string_view text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << painel::OneLine(text) << std::endl;
}

/// The window module beside the executable, loaded for good; null (and the reason reported) when
/// it cannot be.
painel::RunWindowEntry LoadWindow() {
  std::error_code ec;
  const std::filesystem::path module =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / painel::kWindowModuleFile;
  if (!std::filesystem::exists(module, ec)) {
    // Installed from the Debian packages, the server comes without the window and its Qt.
    ReportError("The operator window cannot be loaded: " + module.string() +
                " is missing; it comes with the package nimbra-painel-window");
    return nullptr;
  }
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = handle ? dlsym(handle, painel::kWindowModuleEntry) : nullptr;
  if (!entry) {
    const char* why = dlerror();
    ReportError(std::string("The operator window cannot be loaded: ") + (why ? why : module.c_str()));
    return nullptr;
  }
  return reinterpret_cast<painel::RunWindowEntry>(entry);
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A copy of the first argument decides the run mode; the service application reads them all.
  const std::string first = args.empty() ? std::string() : args.front();
  if (painel::IsWindowArgument(first)) {
    const painel::RunWindowEntry run_window = LoadWindow();
    if (!run_window) return 1;
    painel::ServerController dm;  // first: its server listens before the window exists
    dm.SetErrorSink(ReportError);
    return run_window(dm, argc, argv);
  }
  const painel::ServiceCommand command = painel::ParseServiceCommand(args);
  const bool service_run = command.action == painel::ServiceAction::kRun;

  std::signal(SIGPIPE, SIG_IGN);
  // Before the controller's threads exist, so that only the service run's wait ever sees them.
  if (service_run) painel::BlockStopSignals();

  // Declared before the controller: it goes last, after the controller's final lines, and writes
  // them all before the process ends.
  std::optional<painel::LogWriter> log_writer;
  if (service_run) log_writer.emplace(WriteToStdout);
  // Error lines of the service module, each escaped as one line.
  painel::LineStream err(ReportError);
  // Declared before the controller, created after it: at exit the controller (and its server,
  // which closes every client) goes first, then the service module.
  std::unique_ptr<painel::PainelService> service;

  // The controller comes first in every mode: the server listens before any front end exists.
  painel::ServerController dm;
  if (log_writer) dm.SetLogSink([&log_writer](const std::string& line) { log_writer->Write(line); });
  dm.SetErrorSink(ReportError);  // errors met while serving, in every run mode
  std::string create_error;
  try {
    dm.DataModuleCreate();
  } catch (const std::exception& e) {
    create_error = e.what();
  }

  // The service application: install, uninstall, or the service run.
  if (!create_error.empty()) ReportError(create_error);
  // A service that does not listen must not look like it runs; install runs go on.
  if (service_run && !create_error.empty()) return 1;
  for (const auto& arg : command.ignored)
    ReportError("nimbra-painel: argument '" + arg + "' ignored");
  service = std::make_unique<painel::PainelService>(
      dm, std::make_unique<painel::SystemdBackend>(painel::SystemdOptionsFromEnvironment()),
      std::filesystem::read_symlink("/proc/self/exe"), std::cout, err);
  // The key file, like the certificate, is handed over by systemd.
  if (auto keys = painel::KeysSource(dm.Settings(), painel::ConfigPath()); !keys.empty())
    service->SetKeyFile(std::move(keys));
  return service->Execute(command);
}

}  // namespace

int main(int argc, char** argv) {
  GiveLargeBuffersBack();  // before any thread allocates
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (std::any_of(args.begin(), args.end(), IsHelp)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    std::puts("nimbra-painel " PAINEL_VERSION);
    return 0;
  }
  painel::TagErrorsForJournal(std::cerr);
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    ReportError(e.what());
    return 1;
  }
}
