/*
 * Drives the service module's command line and its install, uninstall and run steps without
 * touching the system's service manager. ParseServiceCommand turns arguments into a command, and
 * PainelService::Execute carries it out through a ServiceBackend, here one that writes down each
 * call and can fail at a chosen step. The tests then compare the order of calls, the exit code,
 * the two output streams and the state of the server. The controller must have been through
 * DataModuleCreate before a module is run over it.
 */
#include "service/service_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/server_controller.h"
#include "temp_dir.h"

namespace painel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// ---- Command line ----

struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  // Expected from the first argument alone, whereas the fields after it come from parsing the
  // whole list.
  bool window;
  ServiceAction action;
  bool silent;
  // The arguments that matched no switch, in their given order and spelling.
  std::vector<std::string> ignored;
};
// GoogleTest finds this by argument type and prints the row's name on failure instead of a dump of
// its bytes.
void PrintTo(const CommandLine& c, std::ostream* os) { *os << c.name; }

class CommandLineParsing : public ::testing::TestWithParam<CommandLine> {};

TEST_P(CommandLineParsing, PicksModeAndSwitches) {
  const auto& c = GetParam();
  // front() on an empty vector is undefined, so a run without arguments is tested as "".
  EXPECT_EQ(IsWindowArgument(c.args.empty() ? "" : c.args.front()), c.window);
  const auto command = ParseServiceCommand(c.args);
  EXPECT_EQ(command.action, c.action);
  EXPECT_EQ(command.silent, c.silent);
  EXPECT_EQ(command.ignored, c.ignored);
}

using A = ServiceAction;
// A switch is one '/' or '-' and the exact word in any case, so "--install" and "/INSTALLED" are
// ignored. Order does not decide between actions: "/UNINSTALL" before "/INSTALL" still installs,
// and the switch that lost is not listed as ignored.
INSTANTIATE_TEST_SUITE_P(Switches, CommandLineParsing, ::testing::Values(
    CommandLine{"NoArgument", {}, false, A::kRun, false, {}},
    CommandLine{"Gui", {"GUI"}, true, A::kRun, false, {"GUI"}},
    CommandLine{"GuiMixedCase", {"gUi"}, true, A::kRun, false, {"gUi"}},
    CommandLine{"GuiBeforeInstallWins", {"gui", "/INSTALL"}, true, A::kInstall, false, {"gui"}},
    CommandLine{"GuiAfterSlashIsService", {"/GUI"}, false, A::kRun, false, {"/GUI"}},
    CommandLine{"GuiAfterDashIsService", {"-gui"}, false, A::kRun, false, {"-gui"}},
    CommandLine{"GuiNotFirst", {"x", "GUI"}, false, A::kRun, false, {"x", "GUI"}},
    CommandLine{"InstallSlash", {"/INSTALL"}, false, A::kInstall, false, {}},
    CommandLine{"InstallDashLower", {"-install"}, false, A::kInstall, false, {}},
    CommandLine{"InstallMixedCase", {"/iNsTaLl"}, false, A::kInstall, false, {}},
    CommandLine{"SilentBeforeInstall", {"/SILENT", "-Install"}, false, A::kInstall, true, {}},
    CommandLine{"UninstallAfterOther", {"foo", "-Uninstall"}, false, A::kUninstall, false, {"foo"}},
    CommandLine{"InstallLookedForFirst", {"/UNINSTALL", "/INSTALL"}, false, A::kInstall, false, {}},
    CommandLine{"NoLeadIn", {"INSTALL"}, false, A::kRun, false, {"INSTALL"}},
    CommandLine{"DoubleDash", {"--install"}, false, A::kRun, false, {"--install"}},
    CommandLine{"LongerWord", {"/INSTALLED"}, false, A::kRun, false, {"/INSTALLED"}},
    CommandLine{"LeadInAlone", {"/"}, false, A::kRun, false, {"/"}},
    CommandLine{"SilentAlone", {"-SILENT"}, false, A::kRun, true, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- The steps of the service module, against a backend that records them ----

/// Records each call as one line; throws ServiceError("boom") at the step named `fail_at`.
class RecordingBackend final : public ServiceBackend {
 public:
  // The list is held by reference because the module owns the backend and destroys it with itself,
  // while the test reads the calls afterwards.
  RecordingBackend(std::vector<std::string>& calls, std::string fail_at)
      : calls_(calls), fail_at_(std::move(fail_at)) {}

  void RegisterService(const ServiceSettings& s) override {
    Step("Create " + s.name + " [" + s.display_name + "] " + s.executable.string());
  }
  void WriteDescription(std::string_view name, std::string_view description) override {
    Step("Describe " + std::string(name) + " [" + std::string(description) + "]");
  }
  // The text returned here ends the success message: "installed. Enabled."
  std::string ActivateService(std::string_view name) override {
    Step("Activate " + std::string(name));
    return "Enabled.";
  }
  void DeleteService(std::string_view name) override { Step("Delete " + std::string(name)); }
  // Records directly instead of through Step: an exception leaving a noexcept function would end
  // the whole test program.
  void RemoveLeftovers(std::string_view name) noexcept override {
    calls_.push_back("Leftovers " + std::string(name));
  }
  // Returns at once without calling the function it is given, as if the service manager had
  // already let go.
  void Serve(const std::function<void()>&) override { Step("Serve"); }

 private:
  void Step(std::string call) {
    // The verb is the text before the first blank; "Serve" has none, so find gives npos and substr
    // takes the whole call. It is copied out before the call is moved away.
    const std::string verb = call.substr(0, call.find(' '));
    // Recorded before the throw, so a step that fails still appears in the list.
    calls_.push_back(std::move(call));
    if (verb == fail_at_) throw ServiceError("boom");
  }
  std::vector<std::string>& calls_;
  std::string fail_at_;
};

// The number in the display name does not follow the port the fixture listens on, which Porta=0
// leaves to the system.
const std::string kCreate = "Create Nimbra_Painel_Service [Nimbra Painel - Servidor ( 5414 )] /opt/painel/nimbra-painel";
const std::string kDescribe = "Describe Nimbra_Painel_Service [Nimbra Painel - Servidor]";
const std::string kActivate = "Activate Nimbra_Painel_Service";
const std::string kDelete = "Delete Nimbra_Painel_Service";
const std::string kLeftovers = "Leftovers Nimbra_Painel_Service";

/// A controller that listens on a free port, as the start-up leaves it, and a module over it.
class ServiceModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be written before DataModuleCreate, which reads it; the controller was built earlier
    // with only the path.
    testing::WriteText(dir_ / "PAINEL.INI", "[NIMBRA]\nPorta=0\n");
    dm_.DataModuleCreate();
  }

  // Each call builds a new module, so nothing a module learned in one run reaches the next, but
  // calls_, out_ and err_ go on collecting until a test clears them.
  int Execute(ServiceAction action, bool silent = false, std::string fail_at = "") {
    PainelService service(dm_, std::make_unique<RecordingBackend>(calls_, std::move(fail_at)),
                          "/opt/painel/nimbra-painel", out_, err_);
    ServiceCommand command;
    command.action = action;
    command.silent = silent;
    return service.Execute(command);
  }

  // Declared before the controller, whose initializer uses it; the directory is therefore also
  // destroyed after the controller.
  testing::TempDir dir_;
  ServerController dm_{dir_ / "PAINEL.INI"};
  std::vector<std::string> calls_;
  std::ostringstream out_, err_;
};

TEST_F(ServiceModuleTest, InstallRegistersDescribesAndActivatesInThatOrder) {
  ASSERT_EQ(Execute(ServiceAction::kInstall), 0);
  EXPECT_THAT(calls_, ElementsAre(kCreate, kDescribe, kActivate));
  EXPECT_EQ(out_.str(), "Service \"Nimbra Painel - Servidor ( 5414 )\" installed. Enabled.\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(dm_.WSServer()->Active()) << "an install run leaves the server as it found it";
}

TEST_F(ServiceModuleTest, SilentLeavesOutOnlyTheSuccessMessage) {
  EXPECT_EQ(Execute(ServiceAction::kInstall, /*silent=*/true), 0);
  EXPECT_EQ(Execute(ServiceAction::kUninstall, /*silent=*/true), 0);
  EXPECT_EQ(out_.str(), "");
  // A failure is reported and gives exit code 1 even when silent.
  EXPECT_EQ(Execute(ServiceAction::kUninstall, /*silent=*/true, "Delete"), 1);
  EXPECT_THAT(err_.str(), HasSubstr("failed to uninstall: boom"));
}

struct FailedInstall {
  const char* name;
  const char* fail_at;
  // Includes the failing step itself, followed by the steps that undo the install.
  std::vector<std::string> calls;
};
void PrintTo(const FailedInstall& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ServiceModuleInstallFails : public ServiceModuleTest,
                                  public ::testing::WithParamInterface<FailedInstall> {};

TEST_P(ServiceModuleInstallFails, UndoesWhatWasRegisteredAndNamesTheDisplayName) {
  EXPECT_EQ(Execute(ServiceAction::kInstall, false, GetParam().fail_at), 1);
  EXPECT_THAT(calls_, ElementsAreArray(GetParam().calls));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Service \"Nimbra Painel - Servidor ( 5414 )\" failed to install: boom\n");
}

// When the registration itself fails there is nothing to undo, so no Delete follows. From the next
// step on, a failure deletes the service and then its leftovers.
INSTANTIATE_TEST_SUITE_P(Steps, ServiceModuleInstallFails, ::testing::Values(
    FailedInstall{"Registration", "Create", {kCreate}},
    FailedInstall{"Description", "Describe", {kCreate, kDescribe, kDelete, kLeftovers}},
    FailedInstall{"Activation", "Activate", {kCreate, kDescribe, kActivate, kDelete, kLeftovers}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ServiceModuleTest, UninstallRemovesLeftoversOnlyAfterTheRegistrationIsGone) {
  ASSERT_EQ(Execute(ServiceAction::kUninstall), 0);
  EXPECT_THAT(calls_, ElementsAre(kDelete, kLeftovers));
  EXPECT_EQ(out_.str(), "Service \"Nimbra_Painel_Service\" uninstalled.\n");

  // The calls and output of the successful run would otherwise be counted in the failing one.
  calls_.clear();
  out_.str("");
  EXPECT_EQ(Execute(ServiceAction::kUninstall, false, "Delete"), 1);
  // While the service is still registered its leftovers may be in use, so a failed Delete stops
  // the uninstall there.
  EXPECT_THAT(calls_, ElementsAre(kDelete));
  EXPECT_EQ(out_.str(), "");
  // No install ran, so the module still carries its own display name.
  EXPECT_EQ(err_.str(), "Service \"Ventarel\" failed to uninstall: boom\n");
}

TEST_F(ServiceModuleTest, ServiceRunStopsTheServerOnceTheServiceManagerLetsGo) {
  ASSERT_EQ(Execute(ServiceAction::kRun), 0);
  EXPECT_THAT(calls_, ElementsAre("Serve"));
  // Serve returned at once, so it is Execute that stops the server after it, and the stop is the
  // last thing logged.
  EXPECT_FALSE(dm_.WSServer()->Active());
  EXPECT_EQ(dm_.LogLines().back(), "#Servidor parado");
}

TEST_F(ServiceModuleTest, InstallGoesOnWhenTheSettingsAreRefusedAndAddsNoSecondError) {
  testing::TempDir bad_dir;
  testing::WriteText(bad_dir / "PAINEL.INI", "[NIMBRA]\nPorta=0\nMaxFila=abc\n");
  // A controller of its own, since the fixture's has already started with good settings.
  ServerController refused(bad_dir / "PAINEL.INI");
  // The start-up reports this one; the service module must not follow it with a retry of its own
  // from the defaults ("'' is not a valid integer value").
  EXPECT_THROW(refused.DataModuleCreate(), ConfigError);
  PainelService service(refused, std::make_unique<RecordingBackend>(calls_, ""), "/opt/painel/nimbra-painel", out_,
                        err_);
  ServiceCommand install;
  install.action = ServiceAction::kInstall;
  EXPECT_EQ(service.Execute(install), 0);
  EXPECT_EQ(err_.str(), "");
  // No server was ever created, so an install must get by without one.
  EXPECT_EQ(refused.WSServer(), nullptr);
  // The same lines as with good settings: the name and display name registered do not depend on
  // the refused file.
  EXPECT_THAT(calls_, ElementsAre(kCreate, kDescribe, kActivate));
}

}  // namespace
}  // namespace painel
