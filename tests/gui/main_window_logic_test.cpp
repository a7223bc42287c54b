// The window's handlers against a stand-in view: what every view, Qt or native, gets from them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/server_controller.h"
#include "ui/main_window_logic.h"
#include "ui/run_window.h"

namespace painel {
namespace {

namespace fs = std::filesystem;

// Keeps each field as a plain public string, so a test can both read what the handlers wrote and
// change it as an operator typing would. log_writes counts the calls to SetLogText, since an equal
// text written again would not show in log itself.
class FakeView : public MainWindowView {
 public:
  std::string PortText() const override { return port; }
  void SetPortText(const std::string& text) override { port = text; }
  void SetServerText(const std::string& text) override { server = text; }
  std::string LogText() const override { return log; }
  void SetLogText(const std::string& text) override {
    log = text;
    ++log_writes;
  }
  void SetStatusText(const std::string& text) override { status = text; }
  void ShowError(const std::string& message) override { errors.push_back(message); }

  std::string port, server, log, status;
  int log_writes = 0;
  std::vector<std::string> errors;
};

// The process id keeps test programs running side by side out of each other's folder. Tests within
// one process share it, so each removes it at its end.
fs::path TestDir() { return fs::path(::testing::TempDir()) / ("painel-ui-" + std::to_string(::getpid())); }

/// A window over a listening controller, its fields filled as at start-up.
class WindowLogic : public ::testing::Test {
 protected:
  // dm_ is already constructed when this body writes the file, which works because the settings
  // are read in DataModuleCreate. FormCreate comes last, as it copies those settings into the
  // view.
  WindowLogic() {
    fs::create_directories(TestDir());
    std::ofstream(TestDir() / "PAINEL.INI") << "[NIMBRA]\nPorta=0\nServidor=central\n";
    dm_.DataModuleCreate();
    logic_.FormCreate();
  }
  ~WindowLogic() override { fs::remove_all(TestDir()); }

  // Members are initialised in the order declared, so logic_, which is given dm_ and view_, must
  // stay after both.
  ServerController dm_{TestDir() / "PAINEL.INI"};
  FakeView view_;
  MainWindowLogic logic_{dm_, view_};
};

TEST_F(WindowLogic, FormCreateFillsTheFieldsAndStartsNothingMore) {
  EXPECT_EQ(view_.server, "central");
  EXPECT_EQ(view_.port, "0");
  EXPECT_EQ(dm_.LogLines().size(), 1u);
  EXPECT_TRUE(view_.errors.empty());
}

TEST_F(WindowLogic, TickWritesTheViewOnlyWhenTheLogChanged) {
  logic_.Timer1Timer();
  EXPECT_EQ(view_.log, dm_.LogText());
  logic_.Timer1Timer();
  EXPECT_EQ(view_.log_writes, 1);

  // The handler has to compare with the text in the view, not with what it wrote last; otherwise
  // this edit would stay, as the log itself is unchanged.
  view_.log += "typed by the operator";
  logic_.Timer1Timer();
  EXPECT_EQ(view_.log, dm_.LogText());

  logic_.btnPararClick();
  logic_.Timer1Timer();
  // One write for the first tick, one to undo the typed text and one for the stop line; the tick
  // with nothing new added none.
  EXPECT_EQ(view_.log_writes, 3);
  // "#Servidor parado" has 16 characters and its line end 2, hence 18.
  EXPECT_EQ(view_.log.substr(view_.log.size() - 18), "#Servidor parado\r\n");
}

TEST_F(WindowLogic, StatusLineFollowsTheRelayAtEachTick) {
  EXPECT_EQ(view_.status, "Pain\u00E9is conectados: 0    Mensagens retransmitidas: 0");
  // No panel is connected, yet both messages count as relayed.
  dm_.WSServer()->BroadcastMessage("A01");
  dm_.WSServer()->BroadcastMessage("A02");
  // Refreshed with the log, not at each message.
  EXPECT_EQ(view_.status, "Pain\u00E9is conectados: 0    Mensagens retransmitidas: 0");
  logic_.Timer1Timer();
  EXPECT_EQ(view_.status, "Pain\u00E9is conectados: 0    Mensagens retransmitidas: 2");
  EXPECT_EQ(StatusText(3, 12), "Pain\u00E9is conectados: 3    Mensagens retransmitidas: 12");
}

TEST_F(WindowLogic, IniciarOnARunningServerDoesNothing) {
  view_.port = "garbage";
  logic_.btnIniciarClick();
  EXPECT_TRUE(view_.errors.empty());
  EXPECT_EQ(dm_.LogLines().size(), 1u);
}

TEST_F(WindowLogic, HandlerErrorsGoToTheErrorBox) {
  logic_.btnPararClick();
  // The blanks around the text are removed before parsing, so the message quotes '12z' alone.
  view_.port = "\t 12z \r\n";
  logic_.btnIniciarClick();
  EXPECT_EQ(view_.errors, std::vector<std::string>{"'12z' is not a valid integer value."});
  EXPECT_FALSE(dm_.WSServer()->Active());
}

// The window itself opening after the box is the Qt test's (windowModeStartsTheServerBeforeTheWindow).
TEST(CreateDataModule, AFailedStartGoesToTheErrorBoxAndTheOperatorCanMendThePort) {
  fs::create_directories(TestDir());
  std::ofstream(TestDir() / "PAINEL.INI") << "[NIMBRA]\nPorta=70000\nServidor=central\n";
  // Being static, the vector can be used by a lambda that captures nothing. It outlives the test,
  // so it is cleared for a repeated run.
  static std::vector<std::string> errors;
  errors.clear();
  ServerController dm(TestDir() / "PAINEL.INI");
  CreateDataModule(dm, [](const std::string& message) { errors.push_back(message); });
  EXPECT_EQ(errors, std::vector<std::string>{"'70000' is not a valid port number."});
  EXPECT_FALSE(dm.WSServer()->Active());

  FakeView view;
  MainWindowLogic logic(dm, view);
  logic.FormCreate();
  // The refused port stays in the field for the operator to correct.
  EXPECT_EQ(view.port, "70000");
  EXPECT_EQ(view.server, "central");
  view.port = "0";
  logic.btnIniciarClick();
  EXPECT_TRUE(view.errors.empty());
  EXPECT_TRUE(dm.WSServer()->Active());
  // The failed start logged nothing, so this line is the first.
  EXPECT_EQ(dm.LogLines(), std::vector<std::string>{"#Servidor iniciado na porta: " +
                                                    std::to_string(dm.WSServer()->Port())});
  fs::remove_all(TestDir());
}

TEST(ErrorBoxText, AddsAFullStopWhenThereIsNone) {
  EXPECT_EQ(ErrorBoxText("Could not bind socket"), "Could not bind socket.");
  EXPECT_EQ(ErrorBoxText("Could not bind socket. Address and port are already in use."),
            "Could not bind socket. Address and port are already in use.");
  EXPECT_EQ(ErrorBoxText("'x' is not a valid integer value"), "'x' is not a valid integer value.");
  EXPECT_EQ(ErrorBoxText(""), "");
}

}  // namespace
}  // namespace painel
