#pragma once
// The service under systemd: a unit file in the unit directory, systemctl where systemd runs, and
// sd_notify for the service manager's view of the run.

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "service/service_module.h"

namespace painel {

/// Where units go and whether systemd is asked to take them up.
struct SystemdOptions {
  std::filesystem::path unit_dir = "/etc/systemd/system";
  /// Runs systemctl (daemon-reload, enable, disable). Off, the unit files are only written and removed.
  bool manage = false;
  /// The systemctl program, looked up on PATH; commands run with fixed arguments, never a shell.
  std::string systemctl = "systemctl";
  /// Why systemctl is not run, for the install's success message.
  std::string unmanaged_reason;
  /// Where the look at the program's folders stops (CheckInstallFolder); empty: at /, as for
  /// every unit systemd loads.
  std::filesystem::path trusted_dir;
};

/// The options of this machine: the unit directory is $PAINEL_UNIT_DIR when set, else the system's
/// own. systemctl runs only for the system's own directory on a machine where systemd runs
/// (/run/systemd/system exists): a unit elsewhere is not one systemd would load. Only with
/// PAINEL_UNIT_DIR, $PAINEL_TRUSTED_DIR names a folder where the look at the program's folders
/// stops (a test's own temporary folder, which root does not own).
SystemdOptions SystemdOptionsFromEnvironment();

/// The unit file of a service: Type=notify, restarted on failure, wanted by multi-user.target,
/// run as a dynamic user in systemd's sandbox, with no right but binding a port below 1024; the
/// certificate and the key file, when set, each handed over with LoadCredential= under its own
/// file name. Throws ServiceError when a text cannot be written into a unit or a file cannot be
/// handed over (a relative path, a file name of other characters than letters, digits, ".", "-",
/// "_", or the same file name for both).
std::string UnitFileText(const ServiceSettings& settings);

/// The value of ExecStart= that starts `executable` with no arguments: quoted when it holds a
/// blank, "%" doubled. Throws ServiceError for a path systemd refuses to run (quotes, backslashes,
/// control characters, not absolute).
std::string ExecStartValue(const std::filesystem::path& executable);

class SystemdBackend final : public ServiceBackend {
 public:
  explicit SystemdBackend(SystemdOptions options);

  /// Writes "<name>.service"; an existing unit is an error ("File exists"), and so is a program
  /// that accounts other than root can replace (CheckInstallFolder).
  void RegisterService(const ServiceSettings& settings) override;
  /// Writes the drop-in "<name>.service.d/description.conf", which `systemctl cat` shows.
  void WriteDescription(std::string_view name, std::string_view description) override;
  /// daemon-reload and enable where systemd runs; elsewhere only says so.
  std::string ActivateService(std::string_view name) override;
  /// disable (without --now: a running service goes on until it stops), removes the unit file,
  /// then daemon-reload.
  void DeleteService(std::string_view name) override;
  /// Removes the drop-in directory, whether or not the unit is still there.
  void RemoveLeftovers(std::string_view name) noexcept override;
  /// sd_notify READY=1, waits for SIGTERM or SIGINT, sd_notify STOPPING=1. Both signals must be
  /// blocked in every thread first (BlockStopSignals).
  void Serve(const std::function<void()>& reload) override;

  std::filesystem::path UnitPath(std::string_view name) const;
  std::filesystem::path DropInDir(std::string_view name) const;

 private:
  void Systemctl(std::string_view verb, std::string_view unit = {}) const;

  SystemdOptions options_;
};

/// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts afterwards, so that
/// only Serve ever takes them; call it before the controller starts its server. Throws
/// ServiceError with the system's text when they cannot be blocked.
void BlockStopSignals();

/// When standard error goes to the journal (JOURNAL_STREAM names it), prefixes every line written
/// to `err` with "<3>", so that journald keeps errors with the error priority rather than as
/// information. Elsewhere `err` stays as it is.
void TagErrorsForJournal(std::ostream& err);

}  // namespace painel
