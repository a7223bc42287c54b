#pragma once
// The server's in-memory log: the lines the operator sees, bounded in lines and in bytes, each
// handed to a sink (the log writer) as it is added.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/line_log.h"

namespace painel {

/// One line as the operator sees it: when the server added it, and its text.
struct ShownLine {
  std::chrono::system_clock::time_point time;
  std::string text;
};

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
  /// A line about the connection numbered `connection` (its connection and disconnection).
  void Append(std::string line, std::uint64_t connection);
  Hold Held() { return Hold(*this); }

  /// The connection numbered `connection` is the operator's page asking for its state: its lines,
  /// those already added and those to come, are left out of what the operator is shown (Shown,
  /// ShownText), so that the page's own polling never pushes the server's events off it. Call
  /// Forget once its last line is in.
  void Unshown(std::uint64_t connection);
  void Forget(std::uint64_t connection);

  /// The whole log: every line followed by CR LF; "" for an empty log.
  std::string Text() const;
  /// What the operator's window shows: every line it is shown as one line (control characters
  /// escaped, as standard output writes them), followed by CR LF.
  std::string ShownText() const;
  /// The newest `count` lines the operator is shown, oldest first, with their times.
  std::vector<ShownLine> Shown(std::size_t count) const;
  /// The lines, oldest first.
  std::vector<std::string> Lines() const;
  /// The newest `count` lines, oldest first.
  std::vector<std::string> Last(std::size_t count) const;
  /// Lines let go for the limits since the start.
  std::uint64_t Dropped() const;

 private:
  void AppendLocked(std::string line, std::uint64_t connection = 0);

  /// Beside each line of lines_: when it was added, and the connection it is about (0: none).
  struct LineMark {
    std::int64_t milliseconds;   // since 1970
    std::uint64_t connection;    // top bit: not shown to the operator
  };
  static constexpr std::uint64_t kUnshown = std::uint64_t{1} << 63;

  mutable std::mutex mutex_;
  LineLog lines_;                  // guarded by mutex_
  std::deque<LineMark> marks_;     // guarded by mutex_: one per line of lines_
  std::vector<std::uint64_t> unshown_;  // guarded by mutex_: connections whose lines are not shown
  std::size_t bytes_ = 0;          // guarded by mutex_: the text bytes of lines_
  std::uint64_t dropped_ = 0;      // guarded by mutex_
  std::size_t max_lines_ = 100000;    // guarded by mutex_
  std::size_t max_bytes_ = 32u << 20;  // guarded by mutex_
  Sink sink_;                      // guarded by mutex_
};

}  // namespace painel
