/*
 * Checks how a worker count is derived: a cgroup CPU quota, as text or as two numbers, rounds up
 * to whole CPUs, and a requested count is either taken exactly or refused with an exception.
 */
#include "websocket/worker_count.h"

#include <gtest/gtest.h>

#include "websocket/handshake.h"

namespace painel {
namespace {

TEST(WorkerCount, QuotaOfACgroupInWholeCpus) {
  const struct {
    const char* cpu_max;
    // Empty for unreadable text as well as for no limit, so the two look the same to a caller.
    std::optional<int> cpus;
  } cases[] = {
      {"max 100000", std::nullopt},  // no limit
      {"100000 100000", 1},
      {"150000 100000", 2},          // a part of a CPU counts as one
      {"50000 100000", 1},
      {"800000 100000", 8},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"x 100000", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CpusOfQuota(c.cpu_max), c.cpus) << '"' << c.cpu_max << '"';
  EXPECT_EQ(CpusOfQuota(-1, 100000), std::nullopt);  // cgroup v1: no limit
  // 250000 / 100000 is 2.5, which rounds up to 3.
  EXPECT_EQ(CpusOfQuota(250000, 100000), 3);
}

TEST(WorkerCount, RequestedCountIsAWholeNumberInRange) {
  EXPECT_EQ(RequestedWorkers(nullptr), std::nullopt);
  EXPECT_EQ(RequestedWorkers(""), std::nullopt);
  EXPECT_EQ(RequestedWorkers("1"), 1);
  EXPECT_EQ(RequestedWorkers("1024"), 1024);
  // Unlike null or empty text, which means no request, these throw; "4 " shows that even a
  // trailing space is refused.
  for (const char* bad : {"0", "1025", "-2", "4 ", "two", "3.5"}) {
    try {
      RequestedWorkers(bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const WebSocketException& e) {
      // The message must quote the refused text, such as '1025'.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(WorkerCount, AtLeastTwoWhateverTheCpus) { EXPECT_GE(WorkerCount(), kMinWorkers); }

}  // namespace
}  // namespace painel
