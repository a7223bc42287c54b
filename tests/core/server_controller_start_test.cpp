// The operator's start after a stop or a failed start: the server comes back on the port typed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/port.h"
#include "core/server_controller.h"
#include "temp_dir.h"
#include "websocket/asio.h"

namespace painel {
namespace {

namespace fs = std::filesystem;

/// A port that was free a moment ago; only a test's own listeners take ports here.
int FreePort() {
  asio::io_context io;
  // Binding to port 0 lets the system choose a free port. The acceptor closes on return, so the
  // caller can bind the number it gets.
  tcp::acceptor probe(io, tcp::endpoint(tcp::v4(), 0));
  return probe.local_endpoint().port();
}

/// A controller over a private PAINEL.INI, removed afterwards.
class ControllerStart : public ::testing::Test {
 protected:
  void WriteIni(const std::string& nimbra) const {
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // controller reads it. Opening truncates, so a second call replaces the whole file.
    std::ofstream(dir_ / "PAINEL.INI") << "[NIMBRA]\n" << nimbra;
  }
  fs::path Ini() const { return dir_ / "PAINEL.INI"; }

  static std::string StartLine(int port) { return "#Servidor iniciado na porta: " + std::to_string(port); }

  testing::TempDir dir_;
};

TEST_F(ControllerStart, DoesNothingWhileTheServerIsActive) {
  WriteIni("Porta=0\n");
  ServerController dm(Ini());
  dm.DataModuleCreate();
  const int port = dm.WSServer()->Port();

  // This text would fail as a port, so the absence of an exception shows that the active check
  // comes before the text is parsed.
  dm.WSServerStart("not even a number");

  EXPECT_TRUE(dm.WSServer()->Active());
  EXPECT_EQ(dm.WSServer()->Port(), port);
  // WSPort keeps the configured text, "0", while the number the system chose comes from
  // WSServer()->Port().
  EXPECT_EQ(dm.WSPort(), "0");
  EXPECT_EQ(dm.LogLines(), std::vector<std::string>{StartLine(port)});
}

TEST_F(ControllerStart, AfterAStopListensAgainOnTheNewPort) {
  WriteIni("Porta=0\n");
  ServerController dm(Ini());
  dm.DataModuleCreate();
  const int first = dm.WSServer()->Port();
  dm.WSServerStop();
  const int second = FreePort();

  dm.WSServerStart(std::to_string(second));

  EXPECT_TRUE(dm.WSServer()->Active());
  EXPECT_EQ(dm.WSServer()->Port(), second);
  EXPECT_EQ(dm.WSPort(), std::to_string(second));
  EXPECT_EQ(dm.LogLines(), (std::vector<std::string>{StartLine(first), "#Servidor parado", StartLine(second)}));
  // A real connection shows that the listener is up, beyond what Active reports.
  asio::io_context io;
  tcp::socket client(io);
  EXPECT_NO_THROW(client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(second))));
}

TEST_F(ControllerStart, ABadPortLeavesTheServerInactiveUntilAGoodOneIsGiven) {
  WriteIni("Porta=0\n");
  ServerController dm(Ini());
  dm.DataModuleCreate();
  dm.WSServerStop();
  const auto lines = dm.LogLines();

  // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
  // exception and checks its type.
  EXPECT_THROW(
      try { dm.WSServerStart("54x"); } catch (const ConvertError& e) {
        EXPECT_STREQ(e.what(), "'54x' is not a valid integer value");
        throw;
      },
      ConvertError);
  EXPECT_FALSE(dm.WSServer()->Active());
  EXPECT_EQ(dm.LogLines(), lines);

  dm.WSServerStart("0");
  EXPECT_TRUE(dm.WSServer()->Active());
}

TEST_F(ControllerStart, RecoversFromAPortInUseAtCreation) {
  asio::io_context io;
  // holder keeps the port bound until the test ends, so the bind in DataModuleCreate must fail.
  tcp::acceptor holder(io, tcp::endpoint(tcp::v4(), 0));
  WriteIni("Porta=" + std::to_string(holder.local_endpoint().port()) + "\n");
  ServerController dm(Ini());
  EXPECT_THROW(dm.DataModuleCreate(), std::exception);
  // A failed bind still leaves a server object behind, unlike settings that cannot be read, which
  // leave none.
  ASSERT_NE(dm.WSServer(), nullptr);
  EXPECT_TRUE(dm.LogLines().empty());

  dm.WSServerStart("0");

  EXPECT_TRUE(dm.WSServer()->Active());
  EXPECT_EQ(dm.LogLines(), std::vector<std::string>{StartLine(dm.WSServer()->Port())});
}

TEST_F(ControllerStart, RereadsTheSettingsWhenTheyFailedBefore) {
  // MaxLog is not a number here, so reading the settings fails before a server object is made.
  WriteIni("Porta=0\nMaxLog=many\n");
  ServerController dm(Ini());
  EXPECT_THROW(dm.DataModuleCreate(), ConfigError);
  ASSERT_EQ(dm.WSServer(), nullptr);

  EXPECT_THROW(dm.WSServerStart("0"), ConfigError);  // not mended yet: no server on defaults
  EXPECT_EQ(dm.WSServer(), nullptr);

  WriteIni("Porta=0\nMaxLog=1\n");
  dm.WSServerStart("0");
  ASSERT_NE(dm.WSServer(), nullptr);
  EXPECT_TRUE(dm.WSServer()->Active());
  EXPECT_EQ(dm.Settings().max_log, 1u);
}

}  // namespace
}  // namespace painel
