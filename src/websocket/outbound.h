#pragma once
// The outbound side of one peer: the frames queued for it, what they cost against its limit, who
// writes them, and whether the peer is falling behind. Bookkeeping only: the connection does the
// writing (connection_write.cpp), with the system call in send_now_*.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "websocket/asio.h"
#include "websocket/frame.h"

namespace painel {

/// A frame encoded once and shared by every peer it goes to.
using SharedFrame = std::shared_ptr<const Bytes>;

/// The frames of one write as one buffer sequence, the first from `offset` on (the part an earlier
/// write left). A write operation keeps a copy of its buffer sequence: a vector of buffers would be
/// copied, one allocation per write; this is three words.
class FrameBuffers {
 public:
  using value_type = asio::const_buffer;
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = asio::const_buffer;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = asio::const_buffer;

    const_iterator() = default;
    const_iterator(const SharedFrame* frame, const SharedFrame* first, std::size_t offset)
        : frame_(frame), first_(first), offset_(offset) {}
    asio::const_buffer operator*() const { return asio::buffer(**frame_) + (frame_ == first_ ? offset_ : 0); }
    const_iterator& operator++() {
      ++frame_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++frame_;
      return before;
    }
    const_iterator& operator--() {
      --frame_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --frame_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return frame_ == other.frame_; }

   private:
    const SharedFrame* frame_ = nullptr;
    const SharedFrame* first_ = nullptr;
    std::size_t offset_ = 0;
  };

  FrameBuffers(const std::vector<SharedFrame>& frames, std::size_t offset)
      : begin_(frames.data()), end_(frames.data() + frames.size()), offset_(offset) {}
  const_iterator begin() const { return {begin_, begin_, offset_}; }
  const_iterator end() const { return {end_, begin_, offset_}; }

 private:
  const SharedFrame* begin_;
  const SharedFrame* end_;
  std::size_t offset_;
};

/// What Push did with a frame.
enum class Queued : std::uint8_t {
  kBehindWriter,  // queued; whoever is writing to the peer takes it too
  kStartWriting,  // queued, and nobody was writing: the caller is the writer now and must write
  kOverLimit,     // refused: it would take the queue past its limit; the peer is to be dropped
  kClosed,        // refused: the peer is ending, nothing more is queued
};

/// What a write without waiting did.
enum class Sent : std::uint8_t {
  kAllOut,     // the socket took everything: nobody is the writer any more
  kRestLater,  // the socket is full (or the peer is ending): the caller hands the rest to the strand
  kFailed,     // the peer is gone; the queue is closed
};

/// The limits a push is judged by.
struct QueueLimits {
  std::size_t max_cost;    // past it the peer is dropped
  std::size_t hold_above;  // past it a peer that still reads holds the senders back
};

/// The queue of one peer. One writer at a time: whoever finds the queue idle (kStartWriting) is
/// the writer until the queue is empty (kAllOut) or it hands the rest to the strand, so frames
/// never interleave. Push, PushLast, Close and WriteWithoutWaiting are safe from any thread;
/// TakeWrite and Written are the strand's, while it is the writer.
class Outbound {
 public:
  /// What a queued frame costs beyond its bytes: its slot in the queue (with room to grow) and the
  /// heap blocks of a frame of its own, as a pong or a close frame is. Counted, so that a peer
  /// causing many small frames pins no more memory than its limit says.
  static constexpr std::size_t kFrameOverhead = 128;
  static std::size_t Cost(const Bytes& frame) { return frame.size() + kFrameOverhead; }
  /// A peer over its hold mark that has taken no byte for this long has stopped reading: it holds
  /// no sender back any more, and its queue grows until the limit drops it.
  static constexpr std::chrono::milliseconds kStalledAfter{500};
  /// The longest a peer holds the senders back in one go, however it reads: a peer that takes a
  /// few bytes now and then cannot stop the calls for everyone. Past it, it is as a stalled one.
  static constexpr std::chrono::milliseconds kLongestHold{2000};
  using TimePoint = std::chrono::steady_clock::time_point;

  /// `mutex` guards the queue and may guard other peers' queues too; `socket` is the peer's, for
  /// writes without waiting; `over_mark` counts the peers whose queue is over its hold mark (null:
  /// not counted).
  Outbound(std::mutex& mutex, tcp::socket::native_handle_type socket, std::atomic<std::size_t>* over_mark = nullptr)
      : mutex_(&mutex), over_mark_count_(over_mark), socket_(socket) {}
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;
  /// From now on the peer counts itself in `over_mark` while over its hold mark; set while it is
  /// not over it (before its first frame).
  void CountOverMarkIn(std::atomic<std::size_t>* over_mark);

  struct Pushed {
    Queued queued;
    TimePoint hold_until{};  // the peer is over its hold mark and still reads: senders wait until
                             // then at most (it is stalled then, unless it takes bytes again)
  };
  /// Queues `frame` unless its cost would take the queue past `limits.max_cost` (then the queue
  /// closes and the peer is to be dropped).
  Pushed Push(SharedFrame frame, const QueueLimits& limits);
  /// Queues the last frame (a close frame, an HTTP answer) and closes: nothing is queued after it.
  /// `end_after` is returned by Written once it is out. True when the caller must start the
  /// strand's write (nobody was writing); false also when the queue was closed already.
  bool PushLast(SharedFrame frame, bool end_after);
  /// Nothing more is queued, and nothing more written from outside the strand: after it returns,
  /// no other thread touches the socket.
  void Close();

  struct SentNow {
    Sent sent;
    TimePoint hold_until{};  // the peer took bytes and is still over its hold mark (as Pushed)
  };
  /// The writer, on any thread: writes what the socket takes now, without waiting, under the lock
  /// (so that Close waits for it). A closed queue is the strand's: it answers kRestLater.
  SentNow WriteWithoutWaiting(const QueueLimits& limits);

  /// The strand, as the writer: what to write next (empty when nothing is queued).
  FrameBuffers TakeWrite();
  struct Done {
    bool more = false;  // frames are left: the strand writes them next (TakeWrite)
    bool end = false;   // the last frame is out and PushLast asked for the end
    TimePoint hold_until{};  // the peer took bytes and is still over its hold mark (as Pushed)
  };
  /// The strand: `n` bytes of TakeWrite's frames went out.
  Done Written(std::size_t n, const QueueLimits& limits);

  /// The cost of what is queued or being written (for tests and the limit).
  std::size_t QueuedCost() const;
  /// True once nothing more is queued: the last frame is in, or the peer was dropped.
  bool Closed() const;

 private:
  /// Moves what was queued behind the frames being written; the caller holds the lock.
  void TakeQueuedLocked();
  /// Lets go of the first `n` bytes of sending_; the caller holds the lock. True when all is out.
  /// `hold_until`: set when the peer is still over the hold mark and these bytes show it reads.
  /// Until when a peer over the mark that last took bytes at `moved_` holds the senders, if at all.
  TimePoint HoldUntilLocked(TimePoint now) const;
  bool ConsumeLocked(std::size_t n, std::size_t hold_above, TimePoint& hold_until);
  /// The queue is over the hold mark no more (drained, or the peer is ending); the caller holds
  /// the lock.
  void LeaveMarkLocked();

  std::mutex* mutex_;
  std::atomic<std::size_t>* over_mark_count_;
  std::vector<SharedFrame> queue_;    // guarded by *mutex_: not yet taken by a write
  std::vector<SharedFrame> sending_;  // the writer's: taken by a write, the first from offset_ on
  std::size_t offset_ = 0;            // the writer's: bytes of sending_.front() already out
  std::size_t cost_ = 0;              // guarded: of the frames queued and being written
  TimePoint moved_{};                 // guarded: while over the hold mark, when a byte last left
                                      // (or the mark was passed)
  TimePoint over_since_{};            // guarded: while over the hold mark, since when
  tcp::socket::native_handle_type socket_;
  bool writing_ = false;              // guarded: someone is the writer
  bool closed_ = false;               // guarded: the last frame is queued or the peer is over
  bool end_after_ = false;            // guarded: set by PushLast
  bool over_mark_ = false;            // guarded: cost_ is over the hold mark
};

}  // namespace painel
