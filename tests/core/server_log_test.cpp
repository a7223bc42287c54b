#include "core/server_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace painel {
namespace {

// Lines added under a hold stay together: a line another thread adds meanwhile comes after them,
// never between, and the sink sees the same order as the log.
TEST(ServerLog, LinesUnderAHoldStayTogether) {
  ServerLog log;
  std::vector<std::string> seen;  // the sink runs under the log's lock
  log.SetSink([&](const std::string& line) { seen.push_back(line); });
  std::atomic<bool> holding{false};
  std::thread other;
  {
    auto hold = log.Held();
    hold.Append("burst 1");
    other = std::thread([&] {
      while (!holding) std::this_thread::yield();
      log.Append("other");
    });
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the other thread is waiting now
    hold.Append("burst 2");
  }
  other.join();
  const std::vector<std::string> want{"burst 1", "burst 2", "other"};
  EXPECT_EQ(log.Lines(), want);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(log.Text(), "burst 1\r\nburst 2\r\nother\r\n");
}

TEST(ServerLog, CountsWhatTheLimitsLetGo) {
  ServerLog log;
  log.SetLimits(2, 1000);
  for (const char* line : {"a", "b", "c", "d"}) log.Append(line);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(log.Dropped(), 2u);
  log.SetLimits(10, 3);  // now the bytes: "d" and a new "ee" fit, "c" goes
  log.Append("ee");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"d", "ee"}));
  EXPECT_EQ(log.Dropped(), 3u);
}

}  // namespace
}  // namespace painel
