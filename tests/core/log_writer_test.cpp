#include "core/log_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace painel {
namespace {

/// An output that takes only the writes it is allowed, as a pipe nobody reads takes nothing.
class GatedOutput : public std::enable_shared_from_this<GatedOutput> {
 public:
  /// Lets `n` more writes complete.
  void Allow(int n) {
    std::lock_guard lock(mutex_);
    allowed_ += n;
    changed_.notify_all();
  }
  /// Waits until `n` writes have begun, so the writer is known to be inside the output.
  /// Waits until the output was called `n` times; bounded only to fail instead of hanging.
  void AwaitCalls(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ >= n; }))
        << calls_ << " calls of " << n;
  }
  /// Every line written so far.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  LogWriter::Output Output() {
    return [self = shared_from_this()](std::string_view text) {
      std::unique_lock lock(self->mutex_);
      const int call = ++self->calls_;
      self->changed_.notify_all();
      self->changed_.wait(lock, [&] { return call <= self->allowed_; });
      self->text_.append(text);
      return true;
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int allowed_ = 0;
  std::string text_;
};

/// A writer whose output is stuck inside its first write ("first") until the test allows more.
class StuckOutput : public ::testing::Test {
 protected:
  StuckOutput() {
    writer_.Write("first");
    output_->AwaitCalls(1);
  }
  /// Writes "line 0" to "line 999" while nothing goes out.
  void WriteThousand() {
    for (int i = 0; i < 1000; ++i) writer_.Write("line " + std::to_string(i));
  }
  /// The lines after "first": `kept` "line N" lines in order, then the count of the others.
  void ExpectKeptInOrderThenCounted(const std::vector<std::string>& lines, std::size_t from) {
    std::size_t kept = 0;
    while (from + kept < lines.size() && lines[from + kept] == "line " + std::to_string(kept)) ++kept;
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, 1000u) << "the queue took every line: its bound does not hold";
    ASSERT_LT(from + kept, lines.size());
    EXPECT_EQ(lines[from + kept], "#Linhas de log descartadas: " + std::to_string(1000 - kept));
    EXPECT_EQ(lines.size(), from + kept + 1 + (lines.back() == "after"));
  }

  std::shared_ptr<GatedOutput> output_ = std::make_shared<GatedOutput>();
  // Room for about ten short lines.
  LogWriter writer_{output_->Output(), 10 * (8 + sizeof(std::string)), std::chrono::seconds(30)};
};

TEST(LogWriter, WritesEveryLineInOrderEachAsOneLineAndCloseFlushes) {
  auto output = std::make_shared<GatedOutput>();
  output->Allow(1 << 20);  // more than the lines and pieces below: the output never holds a write
  LogWriter writer(output->Output());  // the default queue holds all of this: nothing is dropped
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    writer.Write(">10.0.0.1:chamada " + std::to_string(i));
    want.push_back(">10.0.0.1:chamada " + std::to_string(i));
  }
  writer.Write("chamada\n#Desconectado: 10.9.9.9");
  want.push_back("chamada\\n#Desconectado: 10.9.9.9");
  writer.Write(std::string(200000, 'x'));  // several of the output's pieces
  want.push_back(std::string(200000, 'x'));
  EXPECT_TRUE(writer.Close());
  EXPECT_EQ(output->Lines(), want);
}

TEST_F(StuckOutput, WriteNeverWaitsLostLinesAreCountedWhenOutputFlowsAgain) {
  WriteThousand();  // returns: nothing waits for the stuck output
  output_->Allow(1);
  output_->AwaitCalls(2);  // the queued lines are on their way: the queue is empty again
  writer_.Write("after");
  output_->Allow(1000);
  EXPECT_TRUE(writer_.Close());
  const auto lines = output_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "first");
  ExpectKeptInOrderThenCounted(lines, 1);
  EXPECT_EQ(lines.back(), "after");
}

TEST_F(StuckOutput, CloseReportsTheCountOfLinesLostAtTheEnd) {
  WriteThousand();
  output_->Allow(1000);
  EXPECT_TRUE(writer_.Close());
  const auto lines = output_->Lines();
  ExpectKeptInOrderThenCounted(lines, 1);
  EXPECT_TRUE(lines.back().starts_with("#Linhas de log descartadas: "));
}

TEST_F(StuckOutput, LostLinesAreReportedOnceTheQueueIsOutWithNoLineAfter) {
  WriteThousand();
  output_->Allow(1000);
  // "first", the lines that were kept, then the count: on a quiet server no next line brings it.
  output_->AwaitCalls(3);
  ExpectKeptInOrderThenCounted(output_->Lines(), 1);
}

TEST(LogWriter, CloseGivesUpOnAnOutputThatTakesNothing) {
  auto output = std::make_shared<GatedOutput>();
  {
    LogWriter writer(output->Output(), LogWriter::kDefaultQueueBytes, std::chrono::milliseconds(50));
    writer.Write("never read");
    output->AwaitCalls(1);
    EXPECT_FALSE(writer.Close());
  }
  output->Allow(1);  // the thread left behind finishes; it owns all it uses
}

}  // namespace
}  // namespace painel
