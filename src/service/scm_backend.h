#pragma once
// The service under the Windows service control manager: the registration in the SCM database,
// its "Description" beside it in the registry, the control handler, and the Application event log.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/service_module.h"

namespace painel {

/// Where the service control manager keeps a service's registration, under HKEY_LOCAL_MACHINE.
std::wstring ServiceKeyPath(std::string_view name);

/// The command line registered for the service: the executable's full path, quoted when it holds
/// a blank (the SCM would otherwise try each blank-cut prefix as a program), with no arguments.
std::wstring ServiceCommandLine(const std::filesystem::path& executable);

/// Writes `text` as one error entry to the Application event log, the executable's file name as
/// its source. Never fails loudly: there is nowhere left to report to.
void ReportEventLogError(std::string_view text) noexcept;

class ScmBackend final : public ServiceBackend {
 public:
  /// `name`: the service's name, which the service manager starts it under.
  explicit ScmBackend(std::string name = std::string(kServiceName));
  /// Reports the service stopped, when it ran: only once the process has closed every client.
  ~ScmBackend() override;
  ScmBackend(const ScmBackend&) = delete;
  ScmBackend& operator=(const ScmBackend&) = delete;

  /// Own process, automatic start, normal error control, run as NT AUTHORITY\LocalService, no
  /// group or dependencies. A program whose folder other accounts than the administrators may
  /// write to is refused (CheckInstallFolder).
  void RegisterService(const ServiceSettings& settings) override;
  /// The registry value "Description" (REG_SZ) under the service's key, when the key is there.
  void WriteDescription(std::string_view name, std::string_view description) override;
  /// The SCM takes a registration up at once: nothing to do, nothing to add.
  std::string ActivateService(std::string_view name) override;
  /// Marks the service for deletion; a running one goes on until it stops.
  void DeleteService(std::string_view name) override;
  /// Deletes the service's key with everything under it, where the SCM left it behind.
  void RemoveLeftovers(std::string_view name) noexcept override;
  /// Connects to the SCM (throws ServiceError, with the system's text, when the process was not
  /// started by it), reports running, and answers stop, pause, continue, shutdown and interrogate
  /// on the service's worker thread; "paramchange" calls `reload` on the calling thread. Returns
  /// once a stop or shutdown has been reported pending.
  void Serve(const std::function<void()>& reload) override;

  struct Session;

 private:
  const std::string name_;
  std::unique_ptr<Session> session_;
};

}  // namespace painel
