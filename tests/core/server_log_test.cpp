#include "core/server_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

// A deferral's line comes before every line added while it lives, and those adding them never
// wait for its holder (who binds a port meanwhile); Unshown reaches a line still waiting.
TEST(ServerLog, LinesAddedDuringADeferralFollowItsOwnWithoutWaiting) {
  ServerLog log;
  std::vector<std::string> seen;  // the sink runs under the log's lock
  log.SetSink([&](const std::string& line) { seen.push_back(line); });
  log.Append("before");
  {
    auto first = log.Deferred();
    std::async(std::launch::async, [&] {
      log.Append("#Conectado: 10.0.0.1", 7);
      log.Unshown(7);
      log.Held().Append("burst");
    }).get();  // returns although the deferral lives: nothing waited
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"before"});
    first.Append("start");
  }
  const std::vector<std::string> want{"before", "start", "#Conectado: 10.0.0.1", "burst"};
  EXPECT_EQ(log.Lines(), want);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(log.ShownText(), "before\r\nstart\r\nburst\r\n");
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
