/*
 * Pins down how a Redis URL is split into its parts, which defaults fill the gaps, what is refused
 * and how an address is shown without its password. Single-host URLs are rows of a parameterised
 * suite, each a test with a name of its own; Sentinel lists, TLS, refusals and masking are plain
 * tests over literals. None of them opens a connection.
 */
#include "backplane/redis_address.h"

#include <gtest/gtest.h>

namespace painel {
namespace {

struct Want {
  std::string host;
  std::uint16_t port;
  std::string user;
  std::string password;
  long long db;
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct GoodUrl {
  const char* name;
  const char* url;
  Want want;
};

/// Failures and test lists show the URL, not the bytes of the row.
void PrintTo(const GoodUrl& row, std::ostream* os) { *os << row.url; }

class RedisAddressReads : public ::testing::TestWithParam<GoodUrl> {};

TEST_P(RedisAddressReads, EveryPart) {
  const RedisAddress got = ParseRedisAddress(GetParam().url);
  const Want& want = GetParam().want;
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.db, want.db);
}

// A missing port becomes 6379 and a missing or empty path db 0. Percent escapes are decoded after
// the split, so "%40" can stand for an "@" in a password; with plain ones, the last "@" starts the
// host.
INSTANTIATE_TEST_SUITE_P(Urls, RedisAddressReads, ::testing::Values(
    GoodUrl{"HostOnly", "redis://redis.local", {"redis.local", 6379, "", "", 0}},
    GoodUrl{"PortAndDb", "redis://10.0.0.5:6380/2", {"10.0.0.5", 6380, "", "", 2}},
    GoodUrl{"EmptyPathIsDbZero", "redis://h:1/", {"h", 1, "", "", 0}},
    GoodUrl{"Password", "redis://:s3cr3t@h", {"h", 6379, "", "s3cr3t", 0}},
    GoodUrl{"UserAndPassword", "redis://painel:pw@h:7000", {"h", 7000, "painel", "pw", 0}},
    GoodUrl{"PercentEncodedPassword", "redis://:a%40b%3Ac%2F@h", {"h", 6379, "", "a@b:c/", 0}},
    GoodUrl{"LastAtEndsThePassword", "redis://:a@b@h", {"h", 6379, "", "a@b", 0}},
    GoodUrl{"Ipv6", "redis://[::1]:6390", {"::1", 6390, "", "", 0}},
    GoodUrl{"Ipv6WithoutPort", "redis://[fe80::1]", {"fe80::1", 6379, "", "", 0}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RedisAddress, SentinelsAndTheMastersName) {
  const RedisAddress a = ParseRedisAddress("redis-sentinel://painel:pw@s1:26380,[::1],s3/painel/2");
  // An assertion that stops the test, since the lines below index three elements.
  ASSERT_EQ(a.sentinels.size(), 3u);
  EXPECT_EQ(HostAndPort(a.sentinels[0].host, a.sentinels[0].port), "s1:26380");
  // The brackets are not part of the host and come back when it is printed; a Sentinel without a
  // port gets 26379, not 6379.
  EXPECT_EQ(HostAndPort(a.sentinels[1].host, a.sentinels[1].port), "[::1]:26379");
  EXPECT_EQ(HostAndPort(a.sentinels[2].host, a.sentinels[2].port), "s3:26379");
  EXPECT_EQ(a.master, "painel");
  EXPECT_EQ(a.user, "painel");
  EXPECT_EQ(a.password, "pw");
  EXPECT_EQ(a.db, 2);
  EXPECT_TRUE(ParseRedisAddress("redis://h").sentinels.empty());
  EXPECT_FALSE(ParseRedisAddress("redis://h").tls);
  const RedisAddress tls = ParseRedisAddress("rediss://painel:pw@h:6380");
  EXPECT_TRUE(tls.tls);
  EXPECT_EQ(HostAndPort(tls), "h:6380");
  EXPECT_EQ(tls.user, "painel");
  // In turn: no master's name, an empty one, an empty host in the list, port 0, a db that is no
  // number, and a blank in the name.
  for (const char* url : {"redis-sentinel://s1", "redis-sentinel://s1/", "redis-sentinel://s1,/m",
                          "redis-sentinel://s1:0/m", "redis-sentinel://s1/m/x", "redis-sentinel://s1/m n"})
    EXPECT_THROW(ParseRedisAddress(url), RedisAddressError) << url;
}

TEST(RedisAddress, RefusesWhatIsNotARedisUrl) {
  for (const char* url : {"", "localhost:6379", "http://h", "rediss://", "redis://", "redis://:6379",
                          "redis://h:", "redis://h:0", "redis://h:65536", "redis://h:12ab", "redis://h:-1",
                          "redis://h/x", "redis://h/-1", "redis://h?db=1", "redis://h h", "redis://pw@h",
                          "redis://:@h", "redis://:%zz@h", "redis://:%4@h", "redis://[::1", "redis://[]",
                          "redis://[::1]x", "redis://[not-v6]"}) {
    // The URL is added to the message because the loop goes on after a failure.
    EXPECT_THROW(ParseRedisAddress(url), RedisAddressError) << url;
  }
}

TEST(RedisAddress, MessagesAndLogsNeverShowThePassword) {
  EXPECT_EQ(WithoutPassword("redis://:segredo@h:1/2"), "redis://:***@h:1/2");
  EXPECT_EQ(WithoutPassword("redis://painel:segredo@h"), "redis://painel:***@h");
  // The mask must reach the last "@", as the parser does: ending at the first would leave "b" in
  // the log.
  EXPECT_EQ(WithoutPassword("redis://:a@b@h"), "redis://:***@h");
  EXPECT_EQ(WithoutPassword("redis://h:6379"), "redis://h:6379");
  EXPECT_EQ(HostAndPort(ParseRedisAddress("redis://:pw@[::1]")), "[::1]:6379");
  EXPECT_EQ(HostAndPort(ParseRedisAddress("redis://:pw@h:7")), "h:7");
}

}  // namespace
}  // namespace painel
