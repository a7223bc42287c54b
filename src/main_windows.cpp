// nimbra-painel.exe: the call server of a call-panel installation, as a Windows program.

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server_controller.h"
#include "core/windows_text.h"
#include "service/scm_backend.h"
#include "service/service_module.h"
#include "text/line_stream.h"
#include "text/text.h"
#include "ui/run_window.h"

namespace {

constexpr const char* kUsage =
    "nimbra-painel.exe [GUI | /INSTALL | /UNINSTALL] [/SILENT] [--version]\n"
    "\n"
    "GUI (first argument, any case): the operator window.\n"
    "/INSTALL: installs the Windows service Nimbra_Painel_Service (automatic start, NT AUTHORITY\\LocalService;\n"
    "  Nimbra_Painel_Service_<name> with Instancia=<name> in PAINEL.INI).\n"
    "/UNINSTALL: removes it (a running service goes on until it stops).\n"
    "/SILENT: no message on success, and no dialog: errors go to standard error (or the "
    "Application event log where there is none), with exit code 1.\n"
    "With no argument the program is the service itself and runs only under the service manager.\n"
    "\n"
    "Settings: PAINEL.INI beside the executable, section [NIMBRA] (Porta, Certificado, Origens, "
    "MaxMensagem, MaxFila, MaxLog, MaxLogBytes, Redis, RedisCanal, Metricas, Historico, Ping, "
    "MensagensPorSegundo, Paginas, Operador, Chaves, OuvirComChave, Salas, MaxSalas, Nomes, Instancia).";

std::wstring Title() { return std::filesystem::path(painel::ExecutablePath()).stem().wstring(); }

void ShowMessage(const std::string& text, UINT icon) {
  MessageBoxW(nullptr, painel::Widen(text).c_str(), Title().c_str(), MB_OK | MB_SETFOREGROUND | icon);
}
void ShowError(const std::string& text) { ShowMessage(text, MB_ICONERROR); }
void ShowInformation(const std::string& text) { ShowMessage(text, MB_ICONINFORMATION); }

/// The standard error its caller gave the program (a setup program's pipe, a redirection), or
/// nullptr: a program without a console has none unless its caller hands one over.
HANDLE CallersStandardError() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  return GetFileType(handle) == FILE_TYPE_UNKNOWN ? nullptr : handle;
}

/// An error of a silent install or uninstall run, which nobody may be there to click away: one
/// line on the caller's standard error, or in the Application event log where there is none.
void ReportSilentError(const std::string& text) {
  if (const HANDLE handle = CallersStandardError()) {
    const std::string line = painel::ReadableLine(text) + "\r\n";  // one error, one line
    DWORD written = 0;
    if (WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return;
  }
  painel::ReportEventLogError(text);
}

/// The arguments after the program's name, in UTF-8.
std::vector<std::string> Arguments() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) args.push_back(painel::Narrow(wide[i]));
  if (wide) LocalFree(wide);
  return args;
}

int Main(const std::vector<std::string>& args) {
  // A copy of the first argument decides the run mode; the service application reads them all.
  const std::string first = args.empty() ? std::string() : args.front();
  if (painel::IsWindowArgument(first)) {
    painel::ServerController dm;  // first: its server listens before the window exists
    return painel::RunWindow(dm, __argc, __argv);
  }
  const painel::ServiceCommand command = painel::ParseServiceCommand(args);
  const bool service_run = command.action == painel::ServiceAction::kRun;

  // Where errors go: the event log under the service manager, standard error in a silent install
  // or uninstall (a setup program waits for it: a dialog would hold it up), a dialog otherwise.
  const std::function<void(const std::string&)> report_error =
      service_run      ? [](const std::string& text) { painel::ReportEventLogError(text); }
      : command.silent ? std::function<void(const std::string&)>(ReportSilentError)
                       : std::function<void(const std::string&)>(ShowError);

  painel::LineStream out(ShowInformation);
  painel::LineStream err(report_error);
  // Declared before the controller, created after it: at exit the controller (and its server,
  // which closes every client) goes first, then the service module, which reports the stop.
  std::unique_ptr<painel::PainelService> service;

  // The controller comes first: the server listens before the service module exists.
  painel::ServerController dm;
  // What the server meets while it serves (connections it cannot accept) goes to the event log; a
  // dialog from a worker thread would wait for someone to close it.
  if (service_run) dm.SetErrorSink([](const std::string& text) { painel::ReportEventLogError(text); });
  std::string create_error;
  try {
    dm.DataModuleCreate();
  } catch (const std::exception& e) {
    create_error = e.what();
  }

  // The service application: install, uninstall, or the run under the service manager.
  if (!create_error.empty()) report_error(create_error);
  // A service that does not listen must not look like it runs; install runs go on.
  if (service_run && !create_error.empty()) return 1;
  // Its own service, whatever else PAINEL.INI holds: a run never installs or removes another's.
  const std::string instance = painel::ReadInstanceName(painel::ConfigPath());
  service = std::make_unique<painel::PainelService>(
      dm, std::make_unique<painel::ScmBackend>(painel::ServiceNameOf(instance)), painel::ExecutablePath(), out, err);
  service->SetInstance(instance);
  try {
    return service->Execute(command);
  } catch (const std::exception& e) {
    // Started by hand, the service cannot reach the service manager: its text is all it leaves.
    report_error(e.what());
    return 1;
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const std::vector<std::string> args = Arguments();
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h" || arg == "/?" || arg == "-?") {
      ShowInformation(kUsage);
      return 0;
    }
    if (arg == "--version") {
      ShowInformation("nimbra-painel " PAINEL_VERSION);
      return 0;
    }
  }
  try {
    return Main(args);
  } catch (const std::exception& e) {
    if (painel::ParseServiceCommand(args).silent)
      ReportSilentError(e.what());
    else
      ShowError(e.what());
    return 1;
  }
}
