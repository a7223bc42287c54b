#include "core/log_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "text/text.h"

namespace painel {
namespace {

/// What a queued line costs beyond its text: counted, so that many empty lines are bounded too.
constexpr std::size_t kLineOverhead = sizeof(std::string);
/// The output gets the lines in pieces of about this size: the escaped text of a large batch is
/// never built whole.
constexpr std::size_t kWriteChunk = 64u << 10;
/// How long the writing thread lets lines gather once the first one has come. Calls come in
/// bursts, and a thread woken for every line would cost the serving threads a switch per call.
constexpr std::chrono::milliseconds kGatherTime{2};

std::string DroppedLine(std::size_t count) { return "#Linhas de log descartadas: " + std::to_string(count); }

}  // namespace

struct LogWriter::State {
  explicit State(Output out, std::size_t budget) : output(std::move(out)), queue_bytes(budget) {}

  const Output output;
  const std::size_t queue_bytes;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;  // guarded by mutex
  std::size_t queued = 0;         // guarded by mutex: the cost of `queue`
  std::size_t dropped = 0;        // guarded by mutex: lines lost since the last one queued
  bool idle = false;              // guarded by mutex: the thread waits for a line (and is woken)
  bool closing = false;           // guarded by mutex
  bool ended = false;             // guarded by mutex: every line written, the thread is done

  /// Queues the count of the lines lost before the next one; the caller holds `mutex`.
  void QueueDroppedLocked() {
    if (dropped == 0) return;
    std::string line = DroppedLine(dropped);
    queued += line.size() + kLineOverhead;
    queue.push_back(std::move(line));
    dropped = 0;
  }

  /// The writing thread: takes every queued line at once and writes them with the lock released.
  void Run() {
    bool output_gone = false;
    std::unique_lock lock(mutex);
    for (;;) {
      idle = true;
      changed.wait(lock, [this] { return !queue.empty() || closing; });
      idle = false;
      if (queue.empty()) break;
      changed.wait_for(lock, kGatherTime, [this] { return closing; });
      std::deque<std::string> batch;
      batch.swap(queue);
      queued = 0;
      lock.unlock();
      std::string text;
      for (auto& line : batch) {
        AppendOneLine(text, line);
        text += '\n';
        std::string().swap(line);  // a long line's memory goes back at once
        if (text.size() >= kWriteChunk || &line == &batch.back()) {
          output_gone = output_gone || !output(text);
          text.clear();
        }
      }
      lock.lock();
      // Lines were lost while this batch went out, and none came after: the count goes out now,
      // not with a next line that a quiet server may not have for hours.
      if (queue.empty()) QueueDroppedLocked();
    }
    ended = true;
    changed.notify_all();
  }
};

LogWriter::LogWriter(Output output, std::size_t queue_bytes, std::chrono::milliseconds final_wait)
    : state_(std::make_shared<State>(std::move(output), queue_bytes)), final_wait_(final_wait) {
  thread_ = std::thread([state = state_] { state->Run(); });
}

LogWriter::~LogWriter() { Close(); }

void LogWriter::Write(std::string line) {
  State& s = *state_;
  const std::size_t cost = line.size() + kLineOverhead;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (!s.queue.empty() && s.queued + cost > s.queue_bytes) {
      ++s.dropped;
      return;
    }
    s.QueueDroppedLocked();
    s.queued += cost;
    s.queue.push_back(std::move(line));
    wake = std::exchange(s.idle, false);  // once: later lines find it awake
  }
  if (wake) s.changed.notify_one();  // outside the lock: it would only wait for it
}

bool LogWriter::Close() {
  if (closed_) return flushed_;
  closed_ = true;
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    s.QueueDroppedLocked();
    s.closing = true;
    s.changed.notify_all();
    flushed_ = s.changed.wait_for(lock, final_wait_, [&s] { return s.ended; });
  }
  // A thread still inside the output is left to the end of the process; it owns what it uses.
  if (flushed_)
    thread_.join();
  else
    thread_.detach();
  return flushed_;
}

}  // namespace painel
