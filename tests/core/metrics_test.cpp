/*
 * Parses lists of addresses and networks and checks which peers they admit and which lists are
 * refused. The rows share one list and differ in the peer asked about, while the last test covers
 * empty lists and entries that cannot be parsed.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include "core/config.h"

namespace painel {
namespace {

struct Peer {
  const char* name;
  const char* ip;  // as WebSocketConnection::PeerIP gives it
  bool allowed;
};
/// Failures and test lists name the row, not its bytes.
void PrintTo(const Peer& row, std::ostream* os) { *os << row.name; }

class MetricsClients : public ::testing::TestWithParam<Peer> {};

TEST_P(MetricsClients, OnlyListedAddressesAndNetworksMayRead) {
  const auto allowed = AllowedNetworks::Parse(" 127.0.0.1, 10.0.0.0/8 ,, ::1, FD00::/8");
  EXPECT_EQ(allowed.Allows(GetParam().ip), GetParam().allowed) << GetParam().ip;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, MetricsClients,
    ::testing::Values(Peer{"Loopback", "127.0.0.1", true}, Peer{"OtherLoopback", "127.0.0.2", false},
                      Peer{"InsideNetwork", "10.200.3.4", true}, Peer{"OutsideNetwork", "11.0.0.1", false},
                      Peer{"V6LoopbackAsShown", "0:0:0:0:0:0:0:1", true},
                      Peer{"V6InsideNetwork", "FD12:0:0:0:0:0:0:1", true},
                      Peer{"V6Outside", "FE80:0:0:0:0:0:0:1", false}, Peer{"NotAnAddress", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetricsClientsList, EmptyIsOffAndABadEntryIsNamed) {
  EXPECT_TRUE(AllowedNetworks::Parse("").Empty());
  EXPECT_TRUE(AllowedNetworks::Parse(" , ").Empty());
  // Prefix lengths end at 32 for IPv4 and 128 for IPv6, so 33 and 129 are each one too many.
  for (const char* bad : {"10.0.0.0/33", "painel.lan", "10.0.0.0/", "::1/129", "1.2.3"}) {
    try {
      AllowedNetworks::Parse(std::string("127.0.0.1, ") + bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("\"Metricas\""), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace painel
