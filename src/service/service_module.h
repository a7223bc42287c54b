#pragma once
// The service application: installs and removes the call server as a service of the operating
// system and runs it under the service manager. The steps and their order live here; what they do
// on one platform lives in a ServiceBackend (systemd now).

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace painel {

class ServerController;

/// The service's name, which is also its registration's name.
inline constexpr std::string_view kServiceName = "Nimbra_Painel_Service";
/// The display name the module carries until an install sets the registered one.
inline constexpr std::string_view kModuleDisplayName = "Ventarel";
/// The display name registered at installation. Always 5414, whatever port PAINEL.INI sets: the
/// panels' installers look the service up by this name.
inline constexpr std::string_view kServiceDisplayName = "Nimbra Painel - Servidor ( 5414 )";
/// The longer description added to the registration after installation.
inline constexpr std::string_view kServiceDescription = "Nimbra Painel - Servidor";

/// true when the first command-line argument selects the operator window: "GUI" in any letter case.
bool IsWindowArgument(std::string_view first);

/// true when one of `args` is "/" or "-" followed by `name`, in any letter case.
bool FindCmdLineSwitch(std::span<const std::string> args, std::string_view name);

enum class ServiceAction { kRun, kInstall, kUninstall };

/// What a command line asks of the service application.
struct ServiceCommand {
  ServiceAction action = ServiceAction::kRun;
  bool silent = false;                // only the success message is left out
  std::vector<std::string> ignored;   // arguments that are no switch of the service application
};

/// Reads the switches from every argument (program name excluded). INSTALL is looked for before
/// UNINSTALL, so a line with both installs.
ServiceCommand ParseServiceCommand(std::span<const std::string> args);

/// A platform operation that failed; what() is the system's own error text.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// What the platform registers for the service.
struct ServiceSettings {
  std::string name;
  std::string display_name;
  std::filesystem::path executable;  // started with no arguments: always the service run
  /// The certificate file of PAINEL.INI, for a platform that hands files over to an unprivileged
  /// service (systemd); empty without TLS.
  std::filesystem::path certificate;
  /// The file of station keys (Chaves), handed over like the certificate; empty when not set.
  std::filesystem::path keys;
};

/// One platform's service manager. Every operation throws ServiceError unless it says otherwise.
class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;
  /// Registers the service to start with the system; an existing registration is an error.
  virtual void RegisterService(const ServiceSettings& settings) = 0;
  /// Adds the description to an existing registration; does nothing when there is none.
  virtual void WriteDescription(std::string_view name, std::string_view description) = 0;
  /// Makes the service manager take up the new registration. Returns a note for the success
  /// message, e.g. where that cannot be done on this machine.
  virtual std::string ActivateService(std::string_view name) = 0;
  /// Removes the registration without stopping a running service; none is an error.
  virtual void DeleteService(std::string_view name) = 0;
  /// Removes what is left of the service once its registration is gone. Never fails loudly.
  virtual void RemoveLeftovers(std::string_view name) noexcept = 0;
  /// Runs under the service manager: reports ready, calls `reload` each time it is asked to read
  /// renewed files, returns when asked to stop, having reported that it stops.
  virtual void Serve(const std::function<void()>& reload) = 0;
};

/// The service module: what the call server adds to the platform's service application.
class PainelService {
 public:
  /// `dm` must exist for as long as the module runs a command; `executable` is what the service
  /// starts; `out` gets success messages, `err` errors, one line each.
  PainelService(ServerController& dm, std::unique_ptr<ServiceBackend> backend,
                std::filesystem::path executable, std::ostream& out, std::ostream& err);

  /// Carries out the command line's request and returns the exit code: 0, or 1 after an error.
  int Execute(const ServiceCommand& command);

  /// Has the controller create its server; it already holds one in every run that gets here.
  void ServiceCreate();
  void ServiceBeforeInstall();
  void ServiceAfterInstall();
  void ServiceAfterUninstall();
  /// Bound to the stop of the service: every client is closed before "#Servidor parado".
  void ServiceStop();

  /// The file of station keys (Chaves) registered for the service to be handed over; the start-up
  /// sets it, resolved as PAINEL.INI's paths are. Empty: none.
  void SetKeyFile(std::filesystem::path keys) { keys_ = std::move(keys); }

 private:
  int Install(bool silent);
  int Uninstall(bool silent);
  int Run();
  /// Undoes a registration whose later steps failed; its own failures change nothing more.
  void UndoInstall() noexcept;
  /// Reports a failed install or uninstall, naming the display name the module carries.
  int Failed(std::string_view step, std::string_view what);

  ServerController& dm_;
  std::unique_ptr<ServiceBackend> backend_;
  std::filesystem::path executable_;
  std::filesystem::path keys_;
  std::ostream& out_;
  std::ostream& err_;
  std::string display_name_{kModuleDisplayName};
};

}  // namespace painel
