#pragma once
// Log lines on their way to an output that may be slow (a pipe, the journal): written by a thread
// of their own through a bounded queue, so that the threads that serve the panels never wait.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace painel {

class LogWriter {
 public:
  /// Writes `text` (whole lines, each ended by "\n") completely, waiting as long as the output
  /// needs. Returns false when the output is gone: what follows is dropped without a word, since
  /// nobody is left to read it.
  using Output = std::function<bool(std::string_view text)>;

  /// Queued bytes (each line counted with its bookkeeping) beyond which new lines are dropped;
  /// a line always fits into an empty queue, however long.
  static constexpr std::size_t kDefaultQueueBytes = 4u << 20;
  /// How long Close waits for an output that does not take the last lines.
  static constexpr std::chrono::seconds kDefaultFinalWait{10};

  explicit LogWriter(Output output, std::size_t queue_bytes = kDefaultQueueBytes,
                     std::chrono::milliseconds final_wait = kDefaultFinalWait);
  /// Closes.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  /// Queues `line` and returns at once; lines go out in the order they were queued, each as
  /// OneLine gives it. A line that does not fit is counted instead; the count goes out in its
  /// place, as "#Linhas de log descartadas: N", with the next line that fits or once the queue
  /// has gone out, whichever comes first.
  void Write(std::string line);

  /// Writes everything queued so far and ends the writing thread. Waits at most the final wait
  /// for the output: an output that takes nothing must not keep a stopping service from ending.
  /// Returns true when every line was handed to the output. Later calls do nothing, and lines
  /// written after it are kept (within the queue's bound) but never go out.
  bool Close();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive a stuck Close
  std::thread thread_;
  std::chrono::milliseconds final_wait_;
  bool closed_ = false;
  bool flushed_ = false;
};

}  // namespace painel
