// The receive path fed from memory: the same bytes give the same events however they are cut,
// and hostile bytes end in the right answer or close code, as soon as they can be judged.

#include "websocket/receive_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/client_frames.h"
#include "support/receive_transcript.h"

namespace painel {
namespace {

using namespace painel::testing;
using Events = std::vector<std::string>;

constexpr std::string_view kUpgrade =
    "GET /painel HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

Bytes Upgraded(std::initializer_list<Bytes> frames) {
  Bytes wire = Wire(kUpgrade);
  for (const auto& frame : frames) wire.insert(wire.end(), frame.begin(), frame.end());
  return wire;
}

struct Stream {
  const char* name;
  Bytes wire;
  Events want;
};
/// Failures and test lists name the row, not its bytes.
void PrintTo(const Stream& row, std::ostream* os) { *os << row.name; }

class ReceivePathCuts : public ::testing::TestWithParam<Stream> {};

// Whole, cut once at every position, and one byte at a time: always the same events.
TEST_P(ReceivePathCuts, SameEventsHoweverTheBytesAreCut) {
  const Bytes& wire = GetParam().wire;
  EXPECT_EQ(ReceiveInPieces(wire, {}), GetParam().want);
  for (std::size_t cut = 1; cut < wire.size(); ++cut)
    ASSERT_EQ(ReceiveInPieces(wire, {cut}), GetParam().want) << "cut=" << cut;
  std::vector<std::size_t> every_byte;
  for (std::size_t cut = 1; cut < wire.size(); ++cut) every_byte.push_back(cut);
  EXPECT_EQ(ReceiveInPieces(wire, every_byte), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReceivePathCuts, ::testing::Values(
    Stream{"UpgradeThenMessages",
           Upgraded({Text("a"), ClientFrame(0x01, "Gui"), ClientFrame(0x89, "p1"), ClientFrame(0x00, "chê "),
                     ClientFrame(0x80, "3"), ClientFrame(0x82, "\x01"), ClientFrame(0x8A, "pong"), Text("")}),
           {"upgrade GET /painel", "text a", "ping p1", "text Guichê 3", "binary \x01", "text "}},
    Stream{"PlainGet", Wire("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), {"plain GET /"}},
    Stream{"PostWithBody", Wire("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"), {"plain POST /x"}},
    Stream{"HeadNotComplete", Wire("GET / HTTP/1.1\r\nHost: x\r\n"), {}},
    Stream{"NotHttp", Wire("NOT HTTP AT ALL\r\n\r\n"), {"answer 400"}},
    Stream{"BlankVersion", Wire("GET / \r\n\r\n"), {"answer 400"}},
    Stream{"ShortVersion", Wire("GET / 13\r\n\r\n"), {"answer 400"}},
    Stream{"WordForVersion", Wire("POST / X\r\n\r\n"), {"answer 400"}},
    Stream{"LongVersion", Wire("GET / 1234\r\n\r\n"), {"answer 400"}},
    Stream{"CloseEndsReading", Upgraded({CloseOf(1000, "tchau"), Text("after")}), {"upgrade GET /painel", "close 1000"}},
    Stream{"CloseWithBadReason", Upgraded({CloseOf(1000, "\xC3\x28")}), {"upgrade GET /painel", "close 1007"}},
    Stream{"EmptyClose", Upgraded({ClientFrame(0x88, "")}), {"upgrade GET /painel", "close 0"}},
    Stream{"InvalidUtf8InTheSecondFragment",
           Upgraded({ClientFrame(0x01, "ok"), ClientFrame(0x00, "\xC3\x28"), ClientFrame(0x80, "never")}),
           {"upgrade GET /painel", "violation 1007"}},
    Stream{"CharacterCutBetweenFragments", Upgraded({ClientFrame(0x01, "\xE2\x82"), ClientFrame(0x80, "\xAC")}),
           {"upgrade GET /painel", "text \xE2\x82\xAC"}},
    Stream{"MessageOverTheLimit", Upgraded({Text(std::string(65, 'x'))}), {"upgrade GET /painel", "violation 1009"}},
    Stream{"MessageAtTheLimit", Upgraded({ClientFrame(0x01, std::string(60, 'x')), ClientFrame(0x80, "yyyy")}),
           {"upgrade GET /painel", "text " + std::string(60, 'x') + "yyyy"}}),
    [](const auto& row) { return std::string(row.param.name); });

struct Hostile {
  const char* name;
  Bytes wire;
  std::string last;  // the event that ends it, before any further byte is sent
};
/// Failures and test lists name the row, not its bytes.
void PrintTo(const Hostile& row, std::ostream* os) { *os << row.name; }

class ReceivePathCloses : public ::testing::TestWithParam<Hostile> {};

// Each is judged from the bytes given, without waiting for what a well-behaved peer would send.
TEST_P(ReceivePathCloses, AsSoonAsTheBytesShowIt) {
  const Bytes& wire = GetParam().wire;
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    const Events events = ReceiveInPieces(wire, {cut});
    ASSERT_FALSE(events.empty()) << "cut=" << cut;
    ASSERT_EQ(events.back(), GetParam().last) << "cut=" << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, ReceivePathCloses, ::testing::Values(
    // A continuation declaring 2^64 - 5 bytes after 10 assembled ones: the sum would wrap.
    Hostile{"LengthWithTheTopBitSet",
            Upgraded({ClientFrame(0x01, "0123456789"),
                      Concat({ClientFrameHead(0x80, ~std::uint64_t{0} - 4), Bytes(32, 'z')})}),
            "violation 1002"},
    Hostile{"ContinuationOverWhatIsLeft",
            Upgraded({ClientFrame(0x01, std::string(60, 'x')), ClientFrameHead(0x80, 5)}), "violation 1009"},
    Hostile{"DeclaredTerabyte", Upgraded({ClientFrameHead(0x81, std::uint64_t{1} << 40)}), "violation 1009"},
    Hostile{"InvalidUtf8InAFrameNotComplete", Upgraded({ClientFrameCutShort(0x81, "ab\xC3\x28", 40)}), "violation 1007"},
    Hostile{"InvalidUtf8InAMessageNotComplete", Upgraded({ClientFrame(0x01, "ok"), ClientFrameCutShort(0x00, "\xF4\x90", 3)}),
            "violation 1007"},
    Hostile{"Rsv1WithoutExtension", Upgraded({ClientFrameHead(0xC1, 3)}), "violation 1002"},
    Hostile{"ReservedOpcode", Upgraded({ClientFrameHead(0x83, 3)}), "violation 1002"},
    Hostile{"PingOver125Bytes", Upgraded({ClientFrameHead(0x89, 126)}), "violation 1002"},
    Hostile{"FragmentedPing", Upgraded({ClientFrameHead(0x09, 1)}), "violation 1002"},
    Hostile{"ContinuationWithoutStart", Upgraded({ClientFrameHead(0x80, 1)}), "violation 1002"},
    Hostile{"TextInsideFragmentedText", Upgraded({ClientFrame(0x01, "a"), ClientFrameHead(0x81, 1)}), "violation 1002"},
    Hostile{"HeadLongerThanTheLimit", Wire("GET / HTTP/1.1\r\nX: " + std::string(300, 'a')), "answer 431"}),
    [](const auto& row) { return std::string(row.param.name); });

// The limit counts the whole head, request line included, up to its blank line.
TEST(ReceivePathHead, LimitCountsTheRequestLineToo) {
  const auto head = [](std::size_t target, std::size_t field) {
    return Wire("GET /" + std::string(target, 't') + " HTTP/1.1\r\nX: " + std::string(field, 'f') + "\r\n\r\n");
  };
  const std::size_t fixed = head(0, 0).size();
  const std::size_t room = kSmallLimits.max_head - fixed;
  EXPECT_EQ(ReceiveInPieces(head(room, 0), {}), Events{"plain GET /" + std::string(room, 't')});
  EXPECT_EQ(ReceiveInPieces(head(0, room), {}), Events{"plain GET /"});
  for (const auto& over : {head(room + 1, 0), head(0, room + 1), head(room / 2 + 1, room - room / 2)})
    for (std::size_t cut : {std::size_t{0}, std::size_t{20}, over.size() - 2})
      EXPECT_EQ(ReceiveInPieces(over, {cut}), Events{"answer 431"}) << "cut=" << cut;
}

}  // namespace
}  // namespace painel
