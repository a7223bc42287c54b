// The server driven over real sockets by a raw client, byte for byte.

#include "websocket/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/client_frames.h"
#include "support/platform.h"
#include "support/timed_read.h"

namespace painel {
namespace {

using namespace std::chrono_literals;

/// Only a bound on failure: a test that works never waits this long for any one thing. Short,
/// so that a server that stops answering fails each test within seconds, saying what it awaited.
constexpr auto kPatience = 10s;

using testing::ClientFrame;
using testing::ClientFrameHead;
using testing::CloseOf;
using testing::Concat;
using testing::Text;

/// A blocking client that speaks bytes, not a library: it shows exactly what the server sends.
/// Each read waits kPatience at most, then throws, naming what did not arrive: the test fails
/// with that text (a read on a thread of the test's own must catch it).
class RawClient {
 public:
  /// `receive_buffer`: a small one (bytes) makes the server's writes to this client stall early.
  RawClient(asio::io_context& io, const tcp::endpoint& endpoint, int receive_buffer = 0) : socket_(io) {
    socket_.open(endpoint.protocol());
    if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect(endpoint);
  }
  void Send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void Send(std::string_view text) { asio::write(socket_, asio::buffer(text.data(), text.size())); }

  /// The HTTP head the server sends, up to its blank line.
  std::string ReadHead() {
    const auto deadline = Deadline();
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      char c;
      Read(&c, 1, deadline, [&] { return "the end of the HTTP head; got \"" + head + "\""; });
      head += c;
    }
    return head;
  }
  /// One frame from the server: opcode and payload. Server frames are never masked.
  std::pair<std::uint8_t, std::string> ReadFrame(std::string_view what = "a frame") {
    const auto deadline = Deadline();
    std::uint8_t head[2];
    Read(head, 2, deadline, [&] { return std::string(what) + " (its head)"; });
    EXPECT_EQ(head[1] & 0x80, 0) << "server frames must not be masked";
    std::uint64_t n = head[1] & 0x7F;
    const int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (extra) {
      std::uint8_t length[8];
      Read(length, extra, deadline, [&] { return std::string(what) + " (its length)"; });
      n = 0;
      for (int i = 0; i < extra; ++i) n = n << 8 | length[i];
    }
    std::string payload(n, '\0');
    Read(payload.data(), n, deadline,
         [&] { return std::string(what) + " (its " + std::to_string(n) + " bytes of payload)"; });
    return {static_cast<std::uint8_t>(head[0] & 0x0F), payload};
  }
  std::string ReadText() {
    auto [opcode, payload] = ReadFrame("a text frame");
    EXPECT_EQ(opcode, kText);
    return payload;
  }
  /// The status code of the close frame the server sends next.
  int ReadCloseCode() {
    auto [opcode, payload] = ReadFrame("a close frame");
    EXPECT_EQ(opcode, kClose);
    return payload.size() >= 2 ? (std::uint8_t(payload[0]) << 8 | std::uint8_t(payload[1])) : 0;
  }
  /// Everything the server sends until it closes the connection.
  std::string ReadBody() {
    const auto deadline = Deadline();
    std::string body;
    char c;
    boost::system::error_code ec;
    while (testing::ReadBefore(socket_, asio::buffer(&c, 1), deadline, ec) == 1) body += c;
    if (ec == asio::error::timed_out) throw std::runtime_error(Late("the end of the answer; got \"" + body + "\""));
    return body;
  }
  /// True when the server has closed the connection (and sent nothing more).
  bool AtEof() {
    char c;
    boost::system::error_code ec;
    testing::ReadBefore(socket_, asio::buffer(&c, 1), Deadline(), ec);
    if (ec == asio::error::timed_out) ADD_FAILURE() << Late("the server's end of the connection");
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& Socket() { return socket_; }

 private:
  static testing::Deadline Deadline() { return std::chrono::steady_clock::now() + kPatience; }
  static std::string Late(const std::string& what) {
    return "nothing more came from the server within " + std::to_string(kPatience.count()) + " s; awaited: " + what;
  }
  /// `what()`: what the bytes are, for the failure's text.
  void Read(void* data, std::size_t n, testing::Deadline deadline, const auto& what) {
    boost::system::error_code ec;
    const std::size_t got = testing::ReadBefore(socket_, asio::buffer(data, n), deadline, ec);
    if (ec == asio::error::timed_out) throw std::runtime_error(Late(what()));
    if (ec)
      throw std::runtime_error("the connection ended (" + ec.message() + ") after " + std::to_string(got) + " of " +
                               std::to_string(n) + " bytes of " + what());
  }
  tcp::socket socket_;
};

constexpr std::string_view kUpgrade =
    "GET /painel HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

/// A server on a free port that relays like the real one and records its events.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.OnConnect = [this](WebSocketServer&, WebSocketConnection& c) { Record("connect " + c.PeerIP()); };
    server_.OnDisconnect = [this](WebSocketServer&, WebSocketConnection&) { Record("disconnect"); };
    server_.OnMessageReceived = [this](WebSocketServer& s, WebSocketConnection&, std::string_view m) {
      Record("message " + std::string(m));
      s.BroadcastMessage(m);
    };
  }
  void Start(ServerLimits limits = {}) {
    server_.SetLimits(limits);
    server_.SetActive(true);
  }
  tcp::endpoint Endpoint() const {
    return {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(server_.Port())};
  }
  std::unique_ptr<RawClient> Connect() { return std::make_unique<RawClient>(io_, Endpoint()); }
  std::unique_ptr<RawClient> Upgrade() {
    auto client = Connect();
    client->Send(kUpgrade);
    EXPECT_EQ(client->ReadHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    return client;
  }
  void Record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::size_t Count(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; });
  }
  /// Waits until `n` events start with `prefix`.
  void AwaitCount(std::string_view prefix, std::size_t n) {
    std::unique_lock lock(mutex_);
    const bool reached = changed_.wait_for(lock, kPatience, [&] {
      return std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; }) >= long(n);
    });
    ASSERT_TRUE(reached) << "waiting for " << n << " x '" << prefix << "'";
  }

  asio::io_context io_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  WebSocketServer server_{0};  // last: its disconnect events still record while it goes
};

struct HttpCase {
  const char* name;
  std::string request;
  std::string status_line;
};
/// Failures and test lists name the row, not its bytes.
void PrintTo(const HttpCase& row, std::ostream* os) { *os << row.name; }

class HttpAnswers : public ServerTest, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(HttpAnswers, AnswerOnceAndClose) {
  Start();
  auto client = Connect();
  client->Send(GetParam().request);
  const std::string head = client->ReadHead();
  EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), GetParam().status_line);
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nDate: "), std::string::npos);
  EXPECT_TRUE(client->AtEof());
  AwaitCount("disconnect", 1);
  EXPECT_EQ(Count("connect 127.0.0.1"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpAnswers, ::testing::Values(
    HttpCase{"Root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    HttpCase{"RootWithQuery", "GET /?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    HttpCase{"Head", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    HttpCase{"PostWithBody", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\n"},
    HttpCase{"OtherPath", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    HttpCase{"EmptyPath", "GET http://x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 302 Moved Temporarily\r\n"},
    HttpCase{"LowerCaseUpgradeIsPlain", "GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"},
    HttpCase{"OtherMethod", "DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    HttpCase{"Malformed", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    // Complete heads the parser would wait on for more: they never get more.
    HttpCase{"BlankVersion", "GET / \r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    HttpCase{"ShortVersion", "GET / 13\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    HttpCase{"WordForVersion", "POST / X\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    HttpCase{"LongVersion", "GET / 1234\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    // 16 KiB for the whole head, request line and blank line included.
    HttpCase{"HeadAtTheLimit", "GET / HTTP/1.1\r\nX: " + std::string(16384 - 23, 'a') + "\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"},
    HttpCase{"FieldTakesTheHeadPastTheLimit", "GET / HTTP/1.1\r\nX: " + std::string(16384 - 22, 'a') + "\r\n\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    HttpCase{"TargetTakesTheHeadPastTheLimit", "GET /" + std::string(16384 - 17, 'a') + " HTTP/1.1\r\n\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    HttpCase{"HeadTooLarge", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    // The parser counts its limit for the request line and the fields apart; the whole head counts.
    HttpCase{"HeadTooLargeWithALongTarget",
             "GET /" + std::string(1000, 'a') + " HTTP/1.1\r\nX: " + std::string(16000, 'b') + "\r\n\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ServerTest, RequestHeadNotCompleteInTimeIsClosed) {
  ServerLimits limits;
  limits.head_timeout = 100ms;  // stands for the 30 s a real client gets
  Start(limits);
  auto slow = Connect();
  slow->Send("GET / HTTP/1.1\r\nHost: x\r\n");  // and never the blank line
  EXPECT_TRUE(slow->AtEof());
  AwaitCount("disconnect", 1);
}

TEST_F(ServerTest, RedirectNamesTheRoot) {
  Start();
  auto client = Connect();
  client->Send("GET http://x HTTP/1.1\r\n\r\n");
  EXPECT_NE(client->ReadHead().find("\r\nLocation: /\r\n"), std::string::npos);
}

TEST_F(ServerTest, HandshakeAnswersWithTheAcceptValueAndTheFirstProtocol) {
  Start();
  auto client = Connect();
  client->Send("GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: chat, superchat\r\n\r\n");
  const std::string head = client->ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nContent-Length: 0\r\nDate: ", 0), 0u);
  EXPECT_NE(head.find("\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                      "Sec-WebSocket-Protocol: chat\r\n\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Server:"), std::string::npos);
}

TEST_F(ServerTest, BadKeyStillUpgradesWithTheAcceptOfTheGuidAlone) {
  Start();
  auto client = Connect();
  client->Send("GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: short\r\n\r\n");
  const std::string head = client->ReadHead();
  EXPECT_NE(head.find("Sec-WebSocket-Accept: Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST_F(ServerTest, FrameRightBehindTheRequestHeadIsRelayed) {
  Start();
  auto client = Connect();
  Bytes wire(kUpgrade.begin(), kUpgrade.end());
  const Bytes frame = Text("first");
  wire.insert(wire.end(), frame.begin(), frame.end());
  client->Send(wire);
  client->ReadHead();
  EXPECT_EQ(client->ReadText(), "first");
}

TEST_F(ServerTest, EveryPeerGetsEveryMessageSenderIncludedButNotAPlainConnection) {
  Start();
  auto a = Upgrade(), b = Upgrade();
  auto plain = Connect();
  AwaitCount("connect", 3);
  a->Send(Text("chamada 1"));
  b->Send(Text("chamada 2"));
  for (auto* client : {a.get(), b.get()}) {
    std::vector<std::string> got{client->ReadText(), client->ReadText()};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"chamada 1", "chamada 2"}));
  }
  // The plain connection received no frame: its first bytes are the answer to its request.
  plain->Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(plain->ReadHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// Every broadcast split over the worker threads: two peers relaying at once, from different
// workers, and this thread broadcasting too. Every panel must get every message once, and all in
// the same order (each source's own in its order): the slices go out on several threads at once.
TEST_F(ServerTest, BroadcastsSplitOverTheWorkersReachEveryPeerOnceInOneOrder) {
  Start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 7; ++i) clients.push_back(Upgrade());
  AwaitCount("connect", clients.size());

  constexpr int kEach = 150;
  auto burst = [](const std::string& source) {
    Bytes wire;
    for (int i = 0; i < kEach; ++i) {
      const Bytes frame = Text(source + std::to_string(i));
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    return wire;
  };
  clients[0]->Send(burst("a"));
  clients[3]->Send(burst("b"));
  for (int i = 0; i < kEach; ++i) server_.BroadcastMessage("c" + std::to_string(i));

  std::vector<std::string> first;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    std::vector<std::string> got;
    std::map<char, int> next;
    for (int i = 0; i < 3 * kEach; ++i) {
      got.push_back(clients[c]->ReadText());
      ASSERT_EQ(got.back().substr(1), std::to_string(next[got.back()[0]]++)) << "client " << c;
    }
    if (c == 0) first = got;
    EXPECT_EQ(got, first) << "client " << c << " got the messages in another order";
  }
  // Nothing came twice: the next frame each peer reads is the next message.
  clients[5]->Send(Text("end"));
  for (auto& client : clients) EXPECT_EQ(client->ReadText(), "end");
}

// The peer served first moves along the list from one broadcast to the next, evenly: no panel
// is always the last to hear a call.
TEST(FirstServed, SpreadsEvenlyOverTheList) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
    std::vector<int> first(n);
    const int turns = 100 * static_cast<int>(n);
    for (int turn = 0; turn < turns; ++turn) {
      const std::size_t at = FirstServed(static_cast<std::uint64_t>(turn), n);
      ASSERT_LT(at, n);
      ++first[at];
    }
    EXPECT_GE(*std::min_element(first.begin(), first.end()), 90) << "n=" << n;
    EXPECT_LE(*std::max_element(first.begin(), first.end()), 110) << "n=" << n;
  }
}

TEST_F(ServerTest, SeveralFramesInOneWriteAreAllHandledInOrder) {
  Start();
  auto client = Upgrade();
  client->Send(Concat({Text("a"), Text(std::string(300, 'b')), Text(""), Text("c")}));
  EXPECT_EQ(client->ReadText(), "a");
  EXPECT_EQ(client->ReadText(), std::string(300, 'b'));
  EXPECT_EQ(client->ReadText(), "c");  // the empty message is neither raised nor relayed
  EXPECT_EQ(Count("message"), 3u);
}

TEST_F(ServerTest, FramesCutAtEveryByteGiveTheSameMessages) {
  Start();
  auto client = Upgrade();
  const Bytes wire = Concat({Text("a"), Text(std::string(130, 'b'))});
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    client->Send(Bytes(wire.begin(), wire.begin() + long(cut)));
    client->Send(Bytes(wire.begin() + long(cut), wire.end()));
    ASSERT_EQ(client->ReadText(), "a") << "cut=" << cut;
    ASSERT_EQ(client->ReadText(), std::string(130, 'b')) << "cut=" << cut;
  }
  // And one byte per write, a large frame included.
  const Bytes large = Text(std::string(70000, 'L'));
  for (const std::uint8_t byte : Concat({wire, large})) client->Send(Bytes{byte});
  EXPECT_EQ(client->ReadText(), "a");
  EXPECT_EQ(client->ReadText(), std::string(130, 'b'));
  EXPECT_EQ(client->ReadText(), std::string(70000, 'L'));
}

TEST_F(ServerTest, FragmentedMessageIsRaisedOnceAndPingInBetweenIsAnswered) {
  Start();
  auto client = Upgrade();
  client->Send(Concat({ClientFrame(0x01, "Gui"), ClientFrame(0x89, "p1"), ClientFrame(0x00, "chê "),
                       ClientFrame(0x80, "3")}));
  const auto pong = client->ReadFrame();
  EXPECT_EQ(pong.first, kPong);
  EXPECT_EQ(pong.second, "p1");
  EXPECT_EQ(client->ReadText(), "Guichê 3");
  EXPECT_EQ(Count("message"), 1u);
}

TEST_F(ServerTest, PongIsIgnoredAndUnmaskedFramesAreAccepted) {
  Start();
  auto client = Upgrade();
  client->Send(Concat({ClientFrame(0x8A, "ignored"), ClientFrame(0x81, "plain", false)}));
  EXPECT_EQ(client->ReadText(), "plain");
}

TEST_F(ServerTest, CloseIsAnsweredWithTheSameCodeThenTheConnectionEnds) {
  Start();
  auto client = Upgrade();
  client->Send(CloseOf(1000, "tchau"));
  EXPECT_EQ(client->ReadCloseCode(), 1000);
  EXPECT_TRUE(client->AtEof());
  AwaitCount("disconnect", 1);
}

struct BadInput {
  const char* name;
  Bytes wire;
  int close_code;
};
/// Failures and test lists name the row, not its bytes.
void PrintTo(const BadInput& row, std::ostream* os) { *os << row.name; }

class BadInputCloses : public ServerTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputCloses, WithTheRightCodeAndNothingRelayed) {
  ServerLimits limits;
  limits.max_message = 1000;
  limits.close_timeout = 200ms;  // the raw client never closes its side: let it go soon
  Start(limits);
  auto bad = Upgrade(), other = Upgrade();
  bad->Send(GetParam().wire);
  EXPECT_EQ(bad->ReadCloseCode(), GetParam().close_code);
  EXPECT_TRUE(bad->AtEof());
  AwaitCount("disconnect", 1);
  EXPECT_EQ(Count("message"), 0u);
  other->Send(Text("still relaying"));  // the others go on
  EXPECT_EQ(other->ReadText(), "still relaying");
}

INSTANTIATE_TEST_SUITE_P(Protocol, BadInputCloses, ::testing::Values(
    BadInput{"Rsv1WithoutExtension", ClientFrame(0xC1, "x"), 1002},
    BadInput{"ReservedOpcode", ClientFrame(0x83, "x"), 1002},
    BadInput{"PingOver125Bytes", ClientFrame(0x89, std::string(126, 'p')), 1002},
    BadInput{"FragmentedPing", ClientFrame(0x09, "p"), 1002},
    BadInput{"ContinuationWithoutStart", ClientFrame(0x80, "x"), 1002},
    BadInput{"TextInsideFragmentedText", Concat({ClientFrame(0x01, "a"), ClientFrame(0x81, "b")}), 1002},
    BadInput{"CloseWithOneByte", ClientFrame(0x88, "x"), 1002},
    BadInput{"CloseWithReservedCode", CloseOf(1005), 1002},
    BadInput{"CloseWithCodeBelow1000", CloseOf(999), 1002},
    BadInput{"CloseReasonNotUtf8", CloseOf(1000, "\xC3\x28"), 1007},
    BadInput{"InvalidUtf8", Text("\xC3\x28"), 1007},
    BadInput{"InvalidUtf8AcrossFragments", Concat({ClientFrame(0x01, "\xE2\x82"), ClientFrame(0x80, "\x28")}), 1007},
    BadInput{"MessageOverTheLimit", Text(std::string(1001, 'x')), 1009},
    BadInput{"FragmentsOverTheLimit",
             Concat({ClientFrame(0x01, std::string(600, 'x')), ClientFrame(0x80, std::string(600, 'x'))}), 1009},
    // A continuation declaring 2^64 - 5 bytes: added to what is assembled, it would wrap.
    BadInput{"LengthWithTheTopBitSet",
             Concat({ClientFrame(0x01, "0123456789"), ClientFrameHead(0x80, ~std::uint64_t{0} - 4), Bytes(32, 'z')}),
             1002},
    // Judged as the bytes arrive: the rest of the message is never sent.
    BadInput{"InvalidUtf8InAMessageNotComplete", Concat({ClientFrame(0x01, "ok"), ClientFrame(0x00, "\xC3\x28")}),
             1007},
    BadInput{"InvalidUtf8InAFrameNotComplete", testing::ClientFrameCutShort(0x81, "ab\xC3\x28", 40),
             1007},
    // A declared terabyte that never arrives: refused from its head, nothing allocated.
    BadInput{"HugeDeclaredLength", Bytes{0x81, 0xFF, 0, 0, 1, 0, 0, 0, 0, 0, 1, 2, 3, 4}, 1009}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ServerTest, HandlerThatThrowsClosesItsPeerWith1011AndTheOthersGoOn) {
  server_.OnMessageReceived = [this](WebSocketServer& s, WebSocketConnection&, std::string_view m) {
    if (m == "boom") throw std::runtime_error("handler failed");
    Record("message " + std::string(m));
    s.BroadcastMessage(m);
  };
  ServerLimits limits;
  limits.close_timeout = 200ms;
  Start(limits);
  auto failing = Upgrade(), other = Upgrade();
  failing->Send(Text("boom"));
  EXPECT_EQ(failing->ReadCloseCode(), 1011);
  EXPECT_TRUE(failing->AtEof());
  AwaitCount("disconnect", 1);
  other->Send(Text("still relaying"));
  EXPECT_EQ(other->ReadText(), "still relaying");
}

TEST_F(ServerTest, StalledReaderIsDroppedAndHoldsNobodyUp) {
  ServerLimits limits;
  limits.max_queue = 256 << 10;
  Start(limits);
  // A panel that never reads, with the smallest receive buffer the system allows.
  asio::io_context io;
  tcp::socket stalled(io);
  stalled.open(tcp::v4());
  stalled.set_option(asio::socket_base::receive_buffer_size(4096));
  stalled.connect(Endpoint());
  asio::write(stalled, asio::buffer(kUpgrade.data(), kUpgrade.size()));
  auto sender = Upgrade();
  AwaitCount("connect", 2);

  // Far more than the kernel buffers and the queue bound hold together.
  const std::string call(10000, 'c');
  constexpr int kCalls = 1500;
  for (int i = 0; i < kCalls; ++i) {
    sender->Send(Text(std::to_string(i) + call));
    ASSERT_EQ(sender->ReadText(), std::to_string(i) + call);
  }
  AwaitCount("disconnect", 1);
  EXPECT_EQ(Count("message"), std::size_t(kCalls));
  sender->Send(Text("after"));
  EXPECT_EQ(sender->ReadText(), "after");
}

// Frames go out at once while a peer keeps up, and through its queue once its socket is full; a
// frame the socket took only in part must go on from the cut, before anything else.
TEST_F(ServerTest, PeerThatReadsLateGetsEveryFrameWholeAndInOrder) {
  Start();
  RawClient late(io_, Endpoint(), 4096);
  late.Send(kUpgrade);
  ASSERT_EQ(late.ReadHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  auto sender = Upgrade();
  AwaitCount("connect", 2);

  // Relayed from a read (the sender's) and broadcast from this thread, in turn; sizes that share
  // no factor with the socket buffers, so that writes stop at every kind of byte.
  std::vector<std::string> sent;
  for (int i = 0; i < 400; ++i) {
    const std::string relayed = std::to_string(i) + std::string(7001 + 13 * i, 'r');
    sender->Send(Text(relayed));
    ASSERT_EQ(sender->ReadText(), relayed);
    const std::string direct = std::to_string(i) + std::string(3001 + 7 * i, 'd');
    server_.BroadcastMessage(direct);
    ASSERT_EQ(sender->ReadText(), direct);
    sent.push_back(relayed);
    sent.push_back(direct);
  }
  for (const auto& text : sent) ASSERT_EQ(late.ReadText(), text);
  // Drained: the next frame goes out at once again.
  sender->Send(Text("after"));
  EXPECT_EQ(late.ReadText(), "after");
  EXPECT_EQ(Count("disconnect"), 0u);
}

TEST_F(ServerTest, DeactivatingClosesEveryClientWith1001AndWaitsForTheirDisconnects) {
  Start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Upgrade());
  auto plain = Connect();
  AwaitCount("connect", 4);
  // Each client answers the server's close, as a browser would.
  std::vector<std::thread> answers;
  for (auto& client : clients)
    answers.emplace_back([&client] {
      try {
        EXPECT_EQ(client->ReadCloseCode(), 1001);
        client->Send(CloseOf(1001));
        EXPECT_TRUE(client->AtEof());
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  server_.SetActive(false);
  EXPECT_EQ(Count("disconnect"), 4u);  // all of them before SetActive returned
  EXPECT_FALSE(server_.Active());
  for (auto& t : answers) t.join();
}

// An event handler may ask whether the server is active, and on which port, while another thread
// stops it: the stop waits for the handler, so the answer must not wait for the stop.
TEST_F(ServerTest, AHandlerAsksForTheStateWhileTheServerStops) {
  std::promise<void> inside;
  std::atomic<bool> active_seen{true};
  std::atomic<int> port_seen{0};
  server_.OnConnect = [&](WebSocketServer& s, WebSocketConnection&) {
    inside.set_value();
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!s.Stopping() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    active_seen = s.Active();
    port_seen = s.Port();
  };
  Start();
  const int port = server_.Port();
  auto client = Connect();
  ASSERT_EQ(inside.get_future().wait_for(kPatience), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [this] { server_.SetActive(false); });
  if (stopped.wait_for(kPatience) != std::future_status::ready) {
    std::fputs("the stop and the handler wait for each other\n", stderr);
    std::abort();  // neither can be joined: a hang would only end at the test's time-out
  }
  stopped.get();
  EXPECT_FALSE(active_seen);  // stopping is not active
  EXPECT_EQ(port_seen, port);
  EXPECT_FALSE(server_.Active());
  EXPECT_FALSE(server_.Stopping());
}

TEST_F(ServerTest, AServerOnAPortInUseStaysInactive) {
  Start();
  WebSocketServer second(server_.Port());
  try {
    second.SetActive(true);
    FAIL() << "the second server must not listen";
  } catch (const WebSocketException& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(second.Active());
}

TEST_F(ServerTest, ReactivatesAndServesAgain) {
  // On the port it had. Tests run side by side: another one may bind that port while this server
  // is inactive, and then the reactivation fails as it must; the test tries again on a new port.
  for (int attempt = 1;; ++attempt) {
    server_.SetPort(0);
    Start();
    const int port = server_.Port();
    server_.SetActive(false);
    try {
      server_.SetActive(true);
      EXPECT_EQ(server_.Port(), port);
      break;
    } catch (const WebSocketException&) {
      if (attempt == 5) throw;
    }
  }
  auto client = Upgrade();
  client->Send(Text("de novo"));
  EXPECT_EQ(client->ReadText(), "de novo");
}

TEST_F(ServerTest, IPv6PeerShowsEightUpperCaseGroups) {
  Start();
  asio::io_context io;
  boost::system::error_code ec;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("::1"), static_cast<std::uint16_t>(server_.Port())}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  AwaitCount("connect", 1);
  EXPECT_EQ(Count("connect 0:0:0:0:0:0:0:1"), 1u);
}

TEST_F(ServerTest, SendBeforeTheHandshakeIsRefused) {
  WebSocketConnection* seen = nullptr;
  std::string error;
  server_.OnConnect = [&](WebSocketServer&, WebSocketConnection& c) {
    seen = &c;
    try {
      c.Send("too early");
    } catch (const WebSocketException& e) {
      error = e.what();
    }
    Record("connect");
  };
  Start();
  auto client = Connect();
  AwaitCount("connect", 1);
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(error, "Handshake not completed!");
}

// ---- Rooms and keys -------------------------------------------------------------------------

/// The path names the room; "?chave=" a key the test changes while the server runs: "good" may
/// send anywhere, "tri" to "triagem" only, any other is refused; no key only listens (`keys`) or
/// sends too.
class TestAdmission final : public UpgradeAdmission {
 public:
  explicit TestAdmission(bool keys = true) : keys_(keys) {}
  struct Key final : AdmissionToken {
    explicit Key(std::string k) : key(std::move(k)) {}
    std::string key;
  };
  std::variant<Admitted, Refused> Admit(const UpgradeRequest& request) override {
    Admitted admitted;
    admitted.group = DocumentOf(request.target).substr(1);
    const auto at = request.target.find("?chave=");
    if (at == std::string_view::npos) {
      admitted.sends = !keys_;
      return admitted;
    }
    auto key = std::make_unique<Key>(std::string(request.target.substr(at + 7)));
    if (!Allows(key->key, admitted.group)) {
      ++refused;
      return Refused{403, {}, {}, {}};
    }
    admitted.token = std::move(key);
    return admitted;
  }
  Refused NotEntered(const UpgradeRequest&, const Admitted&, GroupEntry why) override {
    if (why == GroupEntry::kFull) ++full;
    return Refused{503, "text/plain; charset=utf-8", "too many rooms\n", {}};
  }
  bool MaySend(AdmissionToken& token, std::string_view room) override {
    return Allows(static_cast<Key&>(token).key, room);
  }
  bool StillAdmitted(const AdmissionToken* token, std::string_view room) override {
    return !token || Allows(static_cast<const Key*>(token)->key, room);
  }
  void SetGood(std::string key) {
    std::lock_guard lock(mutex_);
    good_ = std::move(key);
  }
  std::atomic<int> refused{0};
  std::atomic<int> full{0};

 private:
  bool Allows(std::string_view key, std::string_view room) {
    std::lock_guard lock(mutex_);
    return key == good_ || (key == "tri" && room == "triagem");
  }
  const bool keys_;
  std::mutex mutex_;
  std::string good_ = "good";
};

std::string UpgradeTo(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + std::string(extra) + "\r\n";
}

class RoomsTest : public ServerTest {
 protected:
  std::unique_ptr<RawClient> Join(std::string_view target, std::string_view status = "101") {
    auto client = Connect();
    client->Send(UpgradeTo(target));
    const std::string head = client->ReadHead();
    EXPECT_EQ(head.substr(9, 3), status) << target;
    return client;
  }
  void SetUp() override {
    ServerTest::SetUp();
    server_.OnMessageReceived = [this](WebSocketServer& s, WebSocketConnection& c, std::string_view m) {
      Record("message " + std::string(m));
      s.BroadcastMessage(m, c.RoomName());
    };
  }
};

TEST_F(RoomsTest, EveryRoomsHistoryTogetherWithinOneBudgetOldestFirst) {
  const std::size_t one = Outbound::Cost(EncodeTextFrame("a1"));
  server_.SetRooms(10);
  server_.SetHistory(2, 3 * one);
  server_.SetAdmission(std::make_shared<TestAdmission>(false));
  Start();
  // Nobody is in them yet: the rooms are opened for what they keep.
  for (const auto& [room, text] : {std::pair{"a", "a1"}, {"b", "b1"}, {"a", "a2"}, {"c", "c1"}, {"a", "a3"}})
    server_.BroadcastMessage(text, room);
  // Budget of three: a1 and b1 (the oldest) went; "a" keeps two at most anyway.
  auto a = Join("/a");
  EXPECT_EQ(a->ReadText(), "a2");
  EXPECT_EQ(a->ReadText(), "a3");
  auto c = Join("/c");
  EXPECT_EQ(c->ReadText(), "c1");
  c->Send(Text("c2"));
  EXPECT_EQ(c->ReadText(), "c2");
  a->Send(Text("a4"));
  EXPECT_EQ(a->ReadText(), "a4");  // not c2: another room
  auto b = Join("/b");
  b->Send(Text("b2"));
  EXPECT_EQ(b->ReadText(), "b2");  // b1 is gone, so b2 is the first it hears
}

TEST_F(RoomsTest, AnEmptyRoomGivesItsPlaceUpAndPastTheBoundUpgradesGet503) {
  server_.SetRooms(2);
  server_.SetHistory(5, 1u << 20);
  auto admission = std::make_shared<TestAdmission>();
  server_.SetAdmission(admission);
  Start();
  server_.BroadcastMessage("kept", "old");     // an empty room, with a message
  server_.RememberMessage("seeded", "older");  // one opened for a history from another server
  auto a = Join("/a");  // takes the place of "old"
  auto b = Join("/b");  // and of "older"
  EXPECT_EQ(server_.Rooms().size(), 2u);
  auto refused = Join("/c", "503");
  EXPECT_EQ(refused->ReadBody(), "too many rooms\n");
  Join("/d", "503");
  EXPECT_EQ(admission->full, 2);
  a.reset();
  AwaitCount("disconnect", 3);
  auto c = Join("/c");  // "a" has gone empty, with nothing kept: its place is free
  const auto rooms = server_.Rooms();
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].name, "b");
  EXPECT_EQ(rooms[1].name, "c");
  EXPECT_EQ(rooms[1].clients, 1u);
}

TEST_F(RoomsTest, AStationWhoseKeyWentIsClosedWith1008AtItsNextMessage) {
  auto admission = std::make_shared<TestAdmission>();
  server_.SetAdmission(admission);
  server_.SetRooms(10);
  server_.OnSendRefused = [this](WebSocketServer&, WebSocketConnection&) { Record("no key"); };
  Start();
  auto panel = Join("/triagem");
  auto station = Join("/triagem?chave=good");
  auto limited = Join("/triagem?chave=tri");
  Join("/consultorios?chave=tri", "403");
  Join("/triagem?chave=bad", "403");
  EXPECT_EQ(admission->refused, 2);  // answered before the 403 is read
  station->Send(Text("S1"));
  EXPECT_EQ(panel->ReadText(), "S1");
  limited->Send(Text("S2"));
  EXPECT_EQ(panel->ReadText(), "S2");

  admission->SetGood("better");
  station->Send(Text("S3"));
  EXPECT_EQ(station->ReadText(), "S1");
  EXPECT_EQ(station->ReadText(), "S2");
  EXPECT_EQ(station->ReadCloseCode(), 1008);
  limited->Send(Text("S4"));  // its key is still there, for its room
  EXPECT_EQ(panel->ReadText(), "S4");
  panel->Send(Text("P1"));
  EXPECT_EQ(panel->ReadCloseCode(), 1008);
  AwaitCount("no key", 2);
  EXPECT_EQ(Count("message"), 3u);  // S1, S2, S4
}

}  // namespace
}  // namespace painel
