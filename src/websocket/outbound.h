#pragma once
// The outbound side of one peer: the frames queued for it, what they cost against its limit, and
// who owns the way out. It writes only without waiting and raises no event: the connection decides
// what each answer means for the peer.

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

/// What the caller does next, after handing frames to the outbound side.
enum class OutboundNext : std::uint8_t {
  kNothing,  // written, queued behind the write of whoever owns the way out, or refused: closed
  kWrite,    // frames wait for room in the socket: the strand writes them (TakeWrite, Written)
  kDrop,     // the limit is passed or the socket failed: the peer is to be ended
  kBatch,    // the caller owns the way out now and calls WriteNow once its batch is complete
};

/// How a frame may leave when nobody owns the way out.
enum class OutboundWay : std::uint8_t {
  kNow,      // at once, from the calling thread, with a write that never waits
  kBatched,  // the same, later: WriteNow, once with every frame of the batch
  kStrand,   // only by the strand's own writes (a TLS stream is the strand's alone)
};

/// The frames of one write as one buffer sequence. A write operation keeps a copy of its buffer
/// sequence: a vector of buffers would be copied, one allocation per write; this is two pointers.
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
    explicit const_iterator(const SharedFrame* frame) : frame_(frame) {}
    asio::const_buffer operator*() const { return asio::buffer(**frame_); }
    const_iterator& operator++() {
      ++frame_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(frame_++); }
    const_iterator& operator--() {
      --frame_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(frame_--); }
    bool operator==(const const_iterator&) const = default;

   private:
    const SharedFrame* frame_ = nullptr;
  };

  explicit FrameBuffers(const std::vector<SharedFrame>& frames)
      : begin_(frames.data()), end_(frames.data() + frames.size()) {}
  const_iterator begin() const { return const_iterator(begin_); }
  const_iterator end() const { return const_iterator(end_); }

 private:
  const SharedFrame* begin_;
  const SharedFrame* end_;
};

/// The queue of one peer. Push, PushLast, WriteNow and Close are safe from any thread; TakeWrite
/// and Written are the strand's, while it owns the way out. One owner at a time writes, so frames
/// never interleave: whoever finds the queue idle takes the way out and keeps it until the queue is
/// empty or it hands it to the strand.
class Outbound {
 public:
  /// What a queued frame costs beyond its bytes: its slot in the queue (with room to grow) and the
  /// heap blocks of a frame of its own, as a pong or a close frame is. Counted, so that a peer
  /// causing many small frames pins no more memory than its limit says.
  static constexpr std::size_t kFrameOverhead = 128;
  static std::size_t Cost(const Bytes& frame) { return frame.size() + kFrameOverhead; }

  /// `mutex` guards the queue and may guard other peers' queues too; `socket` is the peer's, for
  /// the direct write.
  Outbound(std::mutex& mutex, tcp::socket::native_handle_type socket) : mutex_(&mutex), socket_(socket) {}
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  /// Queues `frame`, or answers kDrop when its cost would take the queue past `limit` (and closes).
  /// When nobody owns the way out, the caller takes it and writes as `way` says.
  OutboundNext Push(SharedFrame frame, std::size_t limit, OutboundWay way);
  /// The owner of a kBatch answer: writes what the socket takes now.
  OutboundNext WriteNow();
  /// Queues the last frame (a close frame, an HTTP answer) and closes: nothing is queued after it.
  /// `end_after` is returned by Written once it is out. True when the caller must start the strand's
  /// write (nobody owned the way out); false also when the way out was closed already.
  bool PushLast(SharedFrame frame, bool end_after);
  /// Nothing more is queued, and nothing more written from outside the strand.
  void Close();

  /// The strand: moves the queue into the write it starts; empty when there is nothing to write.
  const std::vector<SharedFrame>& TakeWrite();
  struct Done {
    bool more = false;  // frames came meanwhile: the strand writes them next (TakeWrite)
    bool end = false;   // the last frame is out and PushLast asked for the end
  };
  /// The strand: the write of TakeWrite's frames is complete.
  Done Written();

  /// The cost of what is queued or being written (for tests and the limit).
  std::size_t QueuedCost() const;

 private:
  /// Writes as much of the queue as the socket takes now; the caller holds the lock and owns the way out.
  OutboundNext WriteLocked();

  std::mutex* mutex_;
  std::vector<SharedFrame> queue_;    // guarded by *mutex_
  std::vector<SharedFrame> sending_;  // the strand's: the frames of the write in flight
  std::size_t cost_ = 0;              // guarded: of the frames queued and those being written
  tcp::socket::native_handle_type socket_;
  bool writing_ = false;              // guarded: someone owns the way out (a direct write, a batch
                                      // that has yet to write, or the strand)
  bool closed_ = false;               // guarded: the last frame is queued or the peer is over
  bool end_after_ = false;            // guarded: set by PushLast
};

}  // namespace painel
