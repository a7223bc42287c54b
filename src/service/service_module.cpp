#include "service/service_module.h"

#include <exception>

#include "text/text.h"
#include "core/server_controller.h"

namespace painel {
namespace {

/// "/NAME" or "-NAME": the name without its lead-in, or "" for any other argument.
std::string_view SwitchName(std::string_view arg) {
  // A lone "/" or "-" has no name and gives "". Only one lead-in character is cut, so "--silent"
  // becomes "-silent" and matches no switch.
  if (arg.size() < 2 || (arg.front() != '/' && arg.front() != '-')) return {};
  return arg.substr(1);
}

}  // namespace

std::string ServiceNameOf(std::string_view instance) {
  return instance.empty() ? std::string(kServiceName) : std::string(kServiceName) + "_" + std::string(instance);
}

std::string ServiceDisplayNameOf(std::string_view instance) {
  return instance.empty() ? std::string(kServiceDisplayName) : std::string(kServiceDisplayName) + " - " + std::string(instance);
}

std::string ServiceDescriptionOf(std::string_view instance) {
  return instance.empty() ? std::string(kServiceDescription) : std::string(kServiceDescription) + " - " + std::string(instance);
}

bool IsWindowArgument(std::string_view first) { return EqualsIgnoringCase(first, "GUI"); }

bool FindCmdLineSwitch(std::span<const std::string> args, std::string_view name) {
  for (const auto& arg : args)
    if (EqualsIgnoringCase(SwitchName(arg), name)) return true;
  return false;
}

ServiceCommand ParseServiceCommand(std::span<const std::string> args) {
  ServiceCommand command;
  if (FindCmdLineSwitch(args, "INSTALL"))
    command.action = ServiceAction::kInstall;
  else if (FindCmdLineSwitch(args, "UNINSTALL"))
    command.action = ServiceAction::kUninstall;
  command.silent = FindCmdLineSwitch(args, "SILENT");
  // Keeps the whole argument, lead-in included: "/INSTALL foo -x" leaves "foo" and "-x" in
  // `ignored`.
  for (const auto& arg : args) {
    const auto name = SwitchName(arg);
    if (!EqualsIgnoringCase(name, "INSTALL") && !EqualsIgnoringCase(name, "UNINSTALL") &&
        !EqualsIgnoringCase(name, "SILENT"))
      command.ignored.push_back(arg);
  }
  return command;
}

PainelService::PainelService(ServerController& dm, std::unique_ptr<ServiceBackend> backend,
                             std::filesystem::path executable, std::ostream& out, std::ostream& err)
    : dm_(dm), backend_(std::move(backend)), executable_(std::move(executable)), out_(out), err_(err) {}

int PainelService::Execute(const ServiceCommand& command) {
  try {
    ServiceCreate();
  } catch (const std::exception& e) {
    // Reported like any error of the run, which goes on: an install needs no listening server.
    err_ << e.what() << std::endl;
  }
  switch (command.action) {
    case ServiceAction::kInstall: return Install(command.silent);
    case ServiceAction::kUninstall: return Uninstall(command.silent);
    case ServiceAction::kRun: break;
  }
  return Run();
}

void PainelService::ServiceCreate() { dm_.WSServerCreate(); }

void PainelService::ServiceBeforeInstall() { display_name_ = registered_display_name_; }

void PainelService::ServiceAfterInstall() {
  backend_->WriteDescription(name_, description_);
}

void PainelService::ServiceAfterUninstall() { backend_->RemoveLeftovers(name_); }

void PainelService::ServiceStop() { dm_.WSServerStop(); }

int PainelService::Install(bool silent) {
  ServiceBeforeInstall();
  try {
    backend_->RegisterService({name_, display_name_, executable_, dm_.CertificateFile(), keys_});
  } catch (const std::exception& e) {
    return Failed("install", e.what());
  }
  std::string note;
  try {
    ServiceAfterInstall();
    note = backend_->ActivateService(name_);
  } catch (const std::exception& e) {
    // Half a service is worse than none: the operator runs the install again once it is mended.
    UndoInstall();
    return Failed("install", e.what());
  }
  if (!silent)
    out_ << "Service \"" << display_name_ << "\" installed." << (note.empty() ? "" : " ") << note
         << std::endl;
  return 0;
}

int PainelService::Uninstall(bool silent) {
  try {
    backend_->DeleteService(name_);
  } catch (const std::exception& e) {
    return Failed("uninstall", e.what());
  }
  ServiceAfterUninstall();
  if (!silent) out_ << "Service \"" << name_ << "\" uninstalled." << std::endl;
  return 0;
}

int PainelService::Run() {
  backend_->Serve([this] {
    try {
      dm_.ReloadCertificate();
    } catch (const std::exception& e) {
      err_ << e.what() << std::endl;  // the server goes on with the certificate it has
    }
    // A try block of its own, so that a certificate that fails to load does not keep the keys from
    // being read.
    try {
      dm_.ReloadKeys();
    } catch (const std::exception& e) {
      err_ << e.what() << std::endl;  // and with the keys it has
    }
  });
  ServiceStop();
  return 0;
}

void PainelService::UndoInstall() noexcept {
  try {
    backend_->DeleteService(name_);
  } catch (const std::exception&) {
    // What could not be removed is named by the install error that follows.
  }
  ServiceAfterUninstall();
}

int PainelService::Failed(std::string_view step, std::string_view what) {
  err_ << "Service \"" << display_name_ << "\" failed to " << step << ": " << what << std::endl;
  return 1;
}

}  // namespace painel
