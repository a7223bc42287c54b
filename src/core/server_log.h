#pragma once
// The server's in-memory log: the lines the operator sees, bounded in lines and in bytes, each
// handed to a sink (the log writer) as it is added.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
    /// A line that belongs to `room` (a call relayed into it).
    void Append(std::string line, std::string_view room) { log_.AppendLocked(std::move(line), 0, room); }

   private:
    friend class ServerLog;
    explicit Hold(ServerLog& log) : log_(log), lock_(log.mutex_) {}
    ServerLog& log_;
    std::lock_guard<std::mutex> lock_;
  };

  /// Lines its holder adds come before every line others add while it lives, and the log's lock
  /// is not held meanwhile: others never wait for what the holder does (bind a port, load a
  /// certificate, start threads). Their lines wait beside the log, in their order, and go in
  /// after the holder's once the last Deferral is gone.
  class Deferral {
   public:
    ~Deferral() { log_.EndDeferral(); }
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;
    void Append(std::string line) { log_.AppendFirst(std::move(line)); }

   private:
    friend class ServerLog;
    explicit Deferral(ServerLog& log) : log_(log) { log_.BeginDeferral(); }
    ServerLog& log_;
  };

  /// At most `max_lines` lines and `max_bytes` bytes of text: the oldest lines go first, whole;
  /// the newest line stays even when it alone is over the budget.
  void SetLimits(std::size_t max_lines, std::size_t max_bytes);
  void SetSink(Sink sink);

  void Append(std::string line);
  /// A line about the connection numbered `connection` (its connection and disconnection).
  void Append(std::string line, std::uint64_t connection);
  /// A line that belongs to `room` ("" the room without a name): a view of some rooms shows it
  /// when `room` is one of them, and shows no line that belongs to none.
  void AppendInRoom(std::string line, std::string_view room);
  Hold Held() { return Hold(*this); }
  Deferral Deferred() { return Deferral(*this); }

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
  /// The same, of the lines that belong to a room `in_view` holds only, among the newest
  /// 20000. `in_view` is asked under the log's lock: it must neither lock nor log.
  std::vector<ShownLine> Shown(std::size_t count, const std::function<bool(std::string_view room)>& in_view) const;
  /// The lines, oldest first.
  std::vector<std::string> Lines() const;
  /// The newest `count` lines, oldest first.
  std::vector<std::string> Last(std::size_t count) const;
  /// Lines let go for the limits since the start.
  std::uint64_t Dropped() const;

 private:
  /// Beside each line of lines_, in 8 bytes, so that a log of connection lines (one a panel) costs
  /// little more than their text: when it was added, in milliseconds since 1970, and two flags.
  static constexpr std::uint64_t kUnshown = std::uint64_t{1} << 63;  // not shown to the operator
  static constexpr std::uint64_t kInRoom = std::uint64_t{1} << 62;   // it belongs to a room of rooms_
  static constexpr std::uint64_t kMilliseconds = kInRoom - 1;
  struct DeferredLine {
    std::string line;
    std::uint64_t mark;
    std::uint64_t connection;
    std::optional<std::string> room;
  };

  /// Adds `line` now, or while a Deferral lives behind its lines.
  void AppendLocked(std::string line, std::uint64_t connection = 0,
                    std::optional<std::string_view> room = std::nullopt);
  /// The mark of a line added now about `connection` (0: none), in a room when `in_room`.
  std::uint64_t MarkLocked(std::uint64_t connection, bool in_room) const;
  /// Puts `line` into the log and hands it to the sink.
  void PushLocked(std::string line, std::uint64_t mark, std::uint64_t connection,
                  std::optional<std::string_view> room);
  void BeginDeferral();
  void AppendFirst(std::string line);
  void EndDeferral();

  mutable std::mutex mutex_;
  LineLog lines_;                  // guarded by mutex_
  std::deque<std::uint64_t> marks_;   // guarded by mutex_: one per line of lines_
  std::deque<std::string> rooms_;     // guarded by mutex_: the room of each line marked kInRoom, oldest first
  // Guarded by mutex_: the connection each of the newest lines is about (0: none), one per line of
  // the newest kUnshownLookBack, as far back as Unshown looks; older lines keep only their flag.
  std::deque<std::uint64_t> connections_;
  std::vector<std::uint64_t> unshown_;  // guarded by mutex_: connections whose lines are not shown
  std::size_t bytes_ = 0;          // guarded by mutex_: the text bytes of lines_
  std::uint64_t dropped_ = 0;      // guarded by mutex_
  std::size_t max_lines_ = 100000;    // guarded by mutex_
  std::size_t max_bytes_ = 32u << 20;  // guarded by mutex_
  Sink sink_;                      // guarded by mutex_
  std::size_t deferrals_ = 0;      // guarded by mutex_: Deferrals alive
  std::vector<DeferredLine> deferred_;  // guarded by mutex_: added while a Deferral lives
};

}  // namespace painel
