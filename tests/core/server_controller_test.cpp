#include "core/server_controller.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/timed_read.h"

namespace painel {
namespace {

namespace fs = std::filesystem;

/// A PAINEL.INI of the test's own in a fresh folder.
class Ini {
 public:
  explicit Ini(const std::string& body) : dir_(fs::temp_directory_path() / ("painel-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "PAINEL.INI") << body;
  }
  ~Ini() { fs::remove_all(dir_); }
  fs::path Path() const { return dir_ / "PAINEL.INI"; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

/// Only a bound on failure: a test that works never waits this long for any one thing.
constexpr auto kPatience = std::chrono::seconds(10);

/// Waits until the log has `n` lines; fails, showing the log, when it has not within kPatience.
std::vector<std::string> AwaitLines(const ServerController& dm, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  auto lines = dm.LogLines();
  while (lines.size() < n && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = dm.LogLines();
  }
  if (lines.size() < n) {
    std::string log;
    for (const auto& line : lines) log += "\n  " + line;
    ADD_FAILURE() << "waited for " << n << " log lines; the log has " << lines.size() << ":" << log;
  }
  return lines;
}

/// A WebSocket client made of one text frame behind the upgrade request: it reads the answer and
/// its own message back, waiting kPatience at most.
void ConnectSendAndClose(int port, const std::string& text) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
  std::string wire = "GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  wire += static_cast<char>(0x81);
  wire += static_cast<char>(text.size());  // unmasked and short: accepted as it is
  wire += text;
  asio::write(socket, asio::buffer(wire));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  boost::system::error_code ec;
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && testing::ReadBefore(socket, asio::buffer(&c, 1), deadline, ec) == 1) head += c;
  ASSERT_FALSE(ec) << "no upgrade answer (" << ec.message() << "); got \"" << head << "\"";
  std::string frame(2 + text.size(), '\0');
  frame.resize(testing::ReadBefore(socket, asio::buffer(frame), deadline, ec));
  ASSERT_FALSE(ec) << "the sender did not get its own message back (" << ec.message() << "); got \"" << frame << "\"";
  EXPECT_EQ(frame.substr(2), text) << "the sender gets its own message back";
}

// Torn down while a client sends: every part stops before any is released, so that no worker
// relays through a part that is gone (the window closed, or /INSTALL run, during traffic).
TEST(ServerController, TornDownWhileAClientSends) {
  for (int round = 0; round < 5; ++round) {
    Ini ini("[NIMBRA]\nPorta=0\n");
    auto dm = std::make_unique<ServerController>(ini.Path());
    dm->DataModuleCreate();
    const int port = dm->WSServer()->Port();
    std::thread station([port] {
      asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
      const std::string upgrade =
          "GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
      asio::write(socket, asio::buffer(upgrade), ec);
      const std::string call = std::string("\x81\x07") + "chamada";  // unmasked, as the server accepts
      std::array<char, 4096> discard;
      // Until the server goes: calls without pause, reading what comes back so that it stays a
      // reader the server keeps.
      while (!ec) {
        asio::write(socket, asio::buffer(call), ec);
        while (!ec && socket.available(ec) > 0) socket.read_some(asio::buffer(discard), ec);
      }
    });
    // Calls are being relayed: the start line, the connection, then message lines.
    const bool relaying = AwaitLines(*dm, 5).size() >= 5;
    dm.reset();
    station.join();
    ASSERT_TRUE(relaying) << "round " << round;
  }
}

TEST(ServerController, LogsStartConnectMessageDisconnectAndStopInOrder) {
  Ini ini("[NIMBRA]\nPorta=0\n");
  ServerController dm(ini.Path());
  dm.DataModuleCreate();
  const int port = dm.WSServer()->Port();
  ASSERT_GT(port, 0);
  ConnectSendAndClose(port, "abc");
  AwaitLines(dm, 4);
  dm.WSServerStop();
  EXPECT_EQ(dm.LogLines(), (std::vector<std::string>{"#Servidor iniciado na porta: " + std::to_string(port),
                                                     "#Conectado: 127.0.0.1", ">127.0.0.1:abc",
                                                     "#Desconectado: 127.0.0.1", "#Servidor parado"}));
  EXPECT_EQ(dm.LogText().substr(0, dm.LogText().find("\r\n") + 2),
            "#Servidor iniciado na porta: " + std::to_string(port) + "\r\n");
  EXPECT_EQ(dm.LogText().substr(dm.LogText().size() - 18), "#Servidor parado\r\n");
}

TEST(ServerController, SecondCreateChangesNothing) {
  Ini ini("[NIMBRA]\nPorta=0\n");
  ServerController dm(ini.Path());
  dm.DataModuleCreate();
  const WebSocketServer* server = dm.WSServer();
  dm.WSServerCreate();
  EXPECT_EQ(dm.WSServer(), server);
  EXPECT_EQ(dm.LogLines().size(), 1u);
}

TEST(ServerController, BadPortsLeaveTheServerInactiveAndTheLogEmpty) {
  struct Case { const char* porta; const char* error; };
  for (const auto& c : {Case{"", "'' is not a valid integer value"},
                        Case{"abc", "'abc' is not a valid integer value"},
                        Case{"70000", "'70000' is not a valid port number"}}) {
    Ini ini(std::string("[NIMBRA]\nPorta=") + c.porta + "\n");
    ServerController dm(ini.Path());
    try {
      dm.DataModuleCreate();
      ADD_FAILURE() << "no error for Porta=" << c.porta;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    ASSERT_NE(dm.WSServer(), nullptr) << "the server object exists, inactive";
    EXPECT_FALSE(dm.WSServer()->Active());
    EXPECT_EQ(dm.LogText(), "");
  }
}

TEST(ServerController, PortInUseIsReportedWithTheBindText) {
  Ini first_ini("[NIMBRA]\nPorta=0\n");
  ServerController first(first_ini.Path());
  first.DataModuleCreate();
  Ini ini("[NIMBRA]\nPorta=" + std::to_string(first.WSServer()->Port()) + "\n");
  ServerController dm(ini.Path());
  EXPECT_THROW(
      {
        try {
          dm.DataModuleCreate();
        } catch (const WebSocketException& e) {
          EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
          throw;
        }
      },
      WebSocketException);
  EXPECT_EQ(dm.LogText(), "");
}

TEST(ServerController, LogKeepsTheNewestMaxLogLines) {
  Ini ini("[NIMBRA]\nPorta=0\nMaxLog=3\n");
  ServerController dm(ini.Path());
  dm.DataModuleCreate();
  for (int i = 0; i < 5; ++i) dm.WSServerLog("line " + std::to_string(i));
  EXPECT_EQ(dm.LogLines(), (std::vector<std::string>{"line 2", "line 3", "line 4"}));
}

TEST(ServerController, LogKeepsTheNewestMaxLogBytesOfTextOldestLinesGoingWhole) {
  Ini ini("[NIMBRA]\nPorta=0\nMaxLogBytes=10\n");
  ServerController dm(ini.Path());
  dm.DataModuleCreate();  // its start line alone is over the budget, so the next line drops it
  for (const char* line : {"aaaa", "bbbb", "cc", "dddd"}) dm.WSServerLog(line);
  EXPECT_EQ(dm.LogLines(), (std::vector<std::string>{"bbbb", "cc", "dddd"})) << "exactly the budget";
  dm.WSServerLog("e");
  EXPECT_EQ(dm.LogLines(), (std::vector<std::string>{"cc", "dddd", "e"}));
  // A line over the whole budget is kept alone: the operator always sees the latest line.
  dm.WSServerLog(std::string(100, 'x'));
  EXPECT_EQ(dm.LogLines(), (std::vector<std::string>{std::string(100, 'x')}));
  dm.WSServerLog("e");
  EXPECT_EQ(dm.LogLines(), (std::vector<std::string>{"e"}));
}

TEST(ServerController, SinkSeesEveryLineAsItIsAdded) {
  // MaxLog=2: the log lets lines go, the sink (standard output) still gets every one.
  Ini ini("[NIMBRA]\nPorta=0\nMaxLog=2\n");
  ServerController dm(ini.Path());
  std::mutex mutex;  // the sink runs on the I/O threads
  std::vector<std::string> seen;
  dm.SetLogSink([&](const std::string& line) {
    const std::lock_guard lock(mutex);
    seen.push_back(line);
  });
  const auto seen_now = [&] {
    const std::lock_guard lock(mutex);
    return seen;
  };
  dm.DataModuleCreate();
  const std::string start = "#Servidor iniciado na porta: " + std::to_string(dm.WSServer()->Port());
  EXPECT_EQ(seen_now(), std::vector<std::string>{start});
  dm.WSServerLog("uma linha");
  EXPECT_EQ(seen_now(), (std::vector<std::string>{start, "uma linha"})) << "before the next line, not later";
  ConnectSendAndClose(dm.WSServer()->Port(), "abc");
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (seen_now().size() < 5 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen_now(), (std::vector<std::string>{start, "uma linha", "#Conectado: 127.0.0.1", ">127.0.0.1:abc",
                                                  "#Desconectado: 127.0.0.1"}))
      << "while the server runs";
  dm.WSServerStop();
  EXPECT_EQ(seen_now().back(), "#Servidor parado");
  EXPECT_EQ(seen_now().size(), 6u);
  EXPECT_EQ(dm.LogLines(), (std::vector<std::string>{"#Desconectado: 127.0.0.1", "#Servidor parado"}));
}

}  // namespace
}  // namespace painel
