#pragma once
// The server's in-memory log: the lines the operator sees, bounded in lines and in bytes, each
// handed to a sink (the log writer) as it is added.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/line_log.h"

namespace painel {

class ServerLog {
 public:
  /// Receives each line as it is added, under the log's lock, so lines keep their order. It runs
  /// on the I/O threads: it must never wait (hand the line to a LogWriter, never write it).
  using Sink = std::function<void(const std::string& line)>;

  /// Lines added while a Hold lives stay together, and in the order of what the holder does
  /// meanwhile: nobody else adds a line until it is gone.
  class Hold {
   public:
    void Append(std::string line) { log_.AppendLocked(std::move(line)); }

   private:
    friend class ServerLog;
    explicit Hold(ServerLog& log) : log_(log), lock_(log.mutex_) {}
    ServerLog& log_;
    std::lock_guard<std::mutex> lock_;
  };

  /// At most `max_lines` lines and `max_bytes` bytes of text: the oldest lines go first, whole;
  /// the newest line stays even when it alone is over the budget.
  void SetLimits(std::size_t max_lines, std::size_t max_bytes);
  void SetSink(Sink sink);

  void Append(std::string line);
  Hold Held() { return Hold(*this); }

  /// The whole log: every line followed by CR LF; "" for an empty log.
  std::string Text() const;
  /// The lines, oldest first.
  std::vector<std::string> Lines() const;
  /// The newest `count` lines, oldest first.
  std::vector<std::string> Last(std::size_t count) const;
  /// Lines let go for the limits since the start.
  std::uint64_t Dropped() const;

 private:
  void AppendLocked(std::string line);

  mutable std::mutex mutex_;
  LineLog lines_;                  // guarded by mutex_
  std::size_t bytes_ = 0;          // guarded by mutex_: the text bytes of lines_
  std::uint64_t dropped_ = 0;      // guarded by mutex_
  std::size_t max_lines_ = 100000;    // guarded by mutex_
  std::size_t max_bytes_ = 32u << 20;  // guarded by mutex_
  Sink sink_;                      // guarded by mutex_
};

}  // namespace painel
