#include "core/line_log.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace painel {
namespace {

// Against a deque of strings, the obvious form: any mix of appends and drops, lines of any bytes
// and any length (empty ones, line breaks and NULs inside, longer than the store's blocks).
TEST(LineLog, KeepsEveryLineByteForByteOldestFirstThroughAppendsAndDrops) {
  std::mt19937 random(7);
  LineLog log;
  std::deque<std::string> model;
  const std::string pieces[] = {"", "#Conectado: 127.0.0.1", std::string("a\r\nb\0c", 6), std::string(1500, 'x'), "\n"};
  for (int step = 0; step < 4000; ++step) {
    if (!model.empty() && random() % 3 == 0) {
      EXPECT_EQ(log.FrontSize(), model.front().size());
      log.PopFront();
      model.pop_front();
    } else {
      std::string line = pieces[random() % std::size(pieces)] + std::to_string(step);
      if (random() % 4 == 0) line = pieces[random() % std::size(pieces)];
      log.PushBack(line);
      model.push_back(line);
    }
    ASSERT_EQ(log.Size(), model.size());
  }
  std::string joined;
  for (const auto& line : model) joined += line + "\r\n";
  EXPECT_EQ(log.Lines(), std::vector<std::string>(model.begin(), model.end()));
  EXPECT_EQ(log.Joined("\r\n"), joined);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{200}, model.size(), model.size() + 5}) {
    const auto first = model.end() - static_cast<std::ptrdiff_t>(std::min(count, model.size()));
    EXPECT_EQ(log.Last(count), std::vector<std::string>(first, model.end())) << "count " << count;
  }
  while (log.Size() > 0) log.PopFront();
  EXPECT_EQ(log.Joined("\r\n"), "");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(log.Last(3).empty());
}

}  // namespace
}  // namespace painel
