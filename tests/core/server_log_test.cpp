#include "core/server_log.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Room lines, connection lines and plain lines mixed, the oldest let go for the limits: a view of
// some rooms gets the lines of those rooms only, each with its own text, and a connection made
// unshown hides its own lines only, however the lines around them came and went.
TEST(ServerLog, RoomsAndUnshownLinesKeepToTheirLinesAsOldOnesGo) {
  ServerLog log;
  log.SetLimits(6, 1000);
  log.AppendInRoom("a1", "a");
  log.Append("#Conectado 1", 1);
  log.AppendInRoom("b1", "b");
  log.Append("plain");
  log.AppendInRoom("a2", "a");
  log.Append("#Conectado 2", 2);
  log.AppendInRoom("b2", "b");
  log.AppendInRoom("c1", "");
  log.Append("#Conectado 1 again", 1);  // "a1", "#Conectado 1" and "b1" are gone now
  log.Unshown(1);
  auto texts = [](const std::vector<ShownLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.text);
    return out;
  };
  const struct {
    std::vector<std::string> rooms;
    std::size_t count;
    std::vector<std::string> want;
  } cases[] = {
      {{"a"}, 10, {"a2"}},
      {{"b"}, 10, {"b2"}},
      {{"a", ""}, 10, {"a2", "c1"}},
      {{"a", "b"}, 1, {"b2"}},
      {{"z"}, 10, {}},
  };
  for (const auto& c : cases) {
    auto in_view = [&](std::string_view room) {
      return std::find(c.rooms.begin(), c.rooms.end(), room) != c.rooms.end();
    };
    EXPECT_EQ(texts(log.Shown(c.count, in_view)), c.want) << c.rooms.front();
  }
  EXPECT_EQ(texts(log.Shown(10)), (std::vector<std::string>{"plain", "a2", "#Conectado 2", "b2", "c1"}));
  log.Append("#Conectado 1 once more", 1);  // still unshown until forgotten
  log.Forget(1);
  log.Append("#Conectado 1 at last", 1);
  EXPECT_EQ(log.ShownText(), "#Conectado 2\r\nb2\r\nc1\r\n#Conectado 1 at last\r\n");
  const auto now = std::chrono::system_clock::now();
  const auto newest = log.Shown(1).at(0).time;
  EXPECT_LE(newest, now);
  EXPECT_GT(newest, now - std::chrono::seconds(10));
}

}  // namespace
}  // namespace painel
