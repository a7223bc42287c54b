// The outbound side of a peer over a real loopback socket: what leaves, in which order, what it
// costs, who writes next, and when the peer holds its senders back.

#include "websocket/outbound.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "support/timed_read.h"

namespace painel {
namespace {

using namespace std::chrono_literals;

SharedFrame FrameOf(std::string_view text) { return std::make_shared<const Bytes>(text.begin(), text.end()); }

/// A connected loopback pair: `writer` is the server's side, with a small send buffer, and
/// `reader` a peer that reads only when told to.
class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    reader_.open(tcp::v4());
    reader_.set_option(asio::socket_base::receive_buffer_size(4096));
    reader_.connect(acceptor.local_endpoint());
    acceptor.accept(writer_);
    writer_.set_option(asio::socket_base::send_buffer_size(4096));
  }

  /// The strand's turn: writes what is queued, some at a time, waiting for the reader to take it.
  Outbound::Done StrandWrites(Outbound& out) {
    const std::size_t n = writer_.write_some(out.TakeWrite());
    return out.Written(n, kRoomy);
  }

  /// The strand writes until the queue is empty while the peer reads all that is still due.
  void Drain(Outbound& out, bool strand_writes) {
    std::thread peer([this] { received_ += Read(expected_.size() - received_.size()); });
    while (strand_writes && StrandWrites(out).more) {
    }
    peer.join();
  }

  /// What the peer reads of the next `n` bytes within the test's patience (on a thread of its own).
  std::string Read(std::size_t n) {
    std::string bytes(n, '\0');
    boost::system::error_code ec;
    bytes.resize(testing::ReadBefore(reader_, asio::buffer(bytes), std::chrono::steady_clock::now() + 10s, ec));
    if (ec) ADD_FAILURE() << "the peer got " << bytes.size() << " of the " << n << " bytes due: " << ec.message();
    return bytes;
  }

  static constexpr QueueLimits kRoomy{64u << 20, 64u << 20};

  asio::io_context io_;
  tcp::socket writer_{io_};
  tcp::socket reader_{io_};
  std::mutex mutex_;
  std::string expected_;  // every byte pushed so far
  std::string received_;  // every byte the peer has read
};

TEST_F(OutboundTest, FramesLeaveWholeAndInOrderWhoeverWrites) {
  Outbound out(mutex_, writer_.native_handle());
  bool strand_writes = false;
  // Sizes that share no factor with the socket buffers, so that writes stop inside frames.
  for (int i = 0; i < 300; ++i) {
    const std::string text = std::to_string(i) + std::string(701 + 13 * i, char('a' + i % 26));
    expected_ += text;
    const Queued queued = out.Push(FrameOf(text), kRoomy).queued;
    if (queued == Queued::kStartWriting) {
      ASSERT_FALSE(strand_writes) << "one writer at a time";
      // Now and then the pusher writes without waiting, as a fan-out turn does; else the strand.
      strand_writes = i % 3 == 0 || out.WriteWithoutWaiting(kRoomy).sent == Sent::kRestLater;
    } else {
      ASSERT_EQ(queued, Queued::kBehindWriter);
      ASSERT_TRUE(strand_writes);
    }
    if (i % 50 == 49) {  // now and then the peer catches up
      Drain(out, strand_writes);
      strand_writes = false;
      EXPECT_EQ(out.QueuedCost(), 0u);
    }
  }
  Drain(out, strand_writes);
  EXPECT_EQ(received_.size(), expected_.size());
  EXPECT_TRUE(received_ == expected_) << "a frame was cut, repeated or reordered";
}

TEST_F(OutboundTest, LimitCountsWhatEachFrameCosts) {
  // Empty pongs from a peer that never reads: each costs far more than its two bytes.
  Outbound out(mutex_, writer_.native_handle());
  const QueueLimits limits{64u << 10, 64u << 10};
  const Bytes pong{0x8A, 0x00};
  std::size_t queued = 0;
  while (out.Push(std::make_shared<const Bytes>(pong), limits).queued != Queued::kOverLimit) ++queued;
  EXPECT_EQ(queued, limits.max_cost / Outbound::Cost(pong));
  EXPECT_LE(out.QueuedCost(), limits.max_cost);
  EXPECT_EQ(out.Push(std::make_shared<const Bytes>(pong), limits).queued, Queued::kClosed)
      << "a dropped peer queues nothing more";
  EXPECT_FALSE(out.PushLast(FrameOf("last"), true));
}

#if defined(__GLIBC__)
TEST_F(OutboundTest, CostIsNoLessThanTheMemoryAQueuedFrameTakes) {
  Outbound out(mutex_, writer_.native_handle());
  constexpr int kFrames = 20000;
  const Bytes pong{0x8A, 0x00};
  const auto before = mallinfo2().uordblks;
  for (int i = 0; i < kFrames; ++i) out.Push(std::make_shared<const Bytes>(pong), kRoomy);
  const auto used = mallinfo2().uordblks - before;
  EXPECT_LE(used, out.QueuedCost()) << "bytes in use per frame: " << used / kFrames;
}
#endif

TEST_F(OutboundTest, LastFrameClosesTheQueueAndEndsAfterItIsOut) {
  Outbound out(mutex_, writer_.native_handle());
  // Behind a write in flight: queued, and the writer writes it.
  ASSERT_EQ(out.Push(FrameOf("one"), kRoomy).queued, Queued::kStartWriting);
  const FrameBuffers first = out.TakeWrite();
  EXPECT_FALSE(out.PushLast(FrameOf("last"), true));
  EXPECT_EQ(out.Push(FrameOf("late"), kRoomy).queued, Queued::kClosed);
  EXPECT_EQ(out.WriteWithoutWaiting(kRoomy).sent, Sent::kRestLater)
      << "a closed queue is the strand's: nobody else touches the socket";
  Outbound::Done done = out.Written(asio::write(writer_, first), kRoomy);
  EXPECT_TRUE(done.more);
  EXPECT_FALSE(done.end);
  done = StrandWrites(out);
  EXPECT_FALSE(done.more);
  EXPECT_TRUE(done.end);
  EXPECT_EQ(Read(7), "onelast");
  EXPECT_EQ(out.QueuedCost(), 0u);

  // On an idle queue the caller starts the write; closing first refuses it.
  Outbound idle(mutex_, writer_.native_handle());
  EXPECT_TRUE(idle.PushLast(FrameOf("bye"), false));
  EXPECT_FALSE(StrandWrites(idle).end);
  Outbound closed(mutex_, writer_.native_handle());
  closed.Close();
  EXPECT_FALSE(closed.PushLast(FrameOf("bye"), true));
  EXPECT_EQ(closed.Push(FrameOf("x"), kRoomy).queued, Queued::kClosed);
}

TEST_F(OutboundTest, FailedWriteDropsThePeer) {
  writer_.shutdown(tcp::socket::shutdown_send);
  Outbound out(mutex_, writer_.native_handle());
  ASSERT_EQ(out.Push(FrameOf("call"), kRoomy).queued, Queued::kStartWriting);
  EXPECT_EQ(out.WriteWithoutWaiting(kRoomy).sent, Sent::kFailed);
  EXPECT_EQ(out.Push(FrameOf("call"), kRoomy).queued, Queued::kClosed);
}

// Past its hold mark a peer holds the senders back while it takes bytes, and stops holding them
// once it has taken none for a while: a stalled panel must not stop the calls for everyone.
TEST_F(OutboundTest, PeerBehindHoldsSendersOnlyWhileItStillReads) {
  std::atomic<std::size_t> over_mark{0};
  Outbound out(mutex_, writer_.native_handle(), &over_mark);
  const QueueLimits limits{8u << 20, 64u << 10};
  const SharedFrame frame = FrameOf(std::string(1000, 'x'));
  auto holds = [](Outbound::TimePoint until) { return until > std::chrono::steady_clock::now(); };
  // Far more queued than the socket buffers hold: a write leaves it over the mark.
  std::size_t pushes = 0;
  std::size_t first_held = 0;
  for (; pushes < 1000; ++pushes)
    if (holds(out.Push(frame, limits).hold_until) && first_held == 0) first_held = pushes + 1;
  EXPECT_EQ(first_held, limits.hold_above / Outbound::Cost(*frame) + 1) << "held from the mark on";
  EXPECT_EQ(over_mark.load(), 1u);
  std::this_thread::sleep_for(Outbound::kStalledAfter + 100ms);
  EXPECT_FALSE(holds(out.Push(frame, limits).hold_until)) << "a peer that took nothing for a while is stalled";
  EXPECT_EQ(over_mark.load(), 1u);
  // It takes bytes again: it holds the senders again while it is over the mark.
  writer_.non_blocking(true);
  auto write_what_fits = [&] {
    boost::system::error_code ec;  // would_block: nothing fits now
    return out.Written(writer_.write_some(out.TakeWrite(), ec), limits);
  };
  const Outbound::Done wrote = write_what_fits();
  ASSERT_TRUE(wrote.more);
  EXPECT_TRUE(holds(wrote.hold_until)) << "it took bytes while over the mark";
  EXPECT_TRUE(holds(out.Push(frame, limits).hold_until));
  // Once it has caught up, nobody waits for it.
  const std::size_t total = (pushes + 2) * frame->size();
  std::thread peer([this, total] { received_ = Read(total); });
  while (write_what_fits().more) {
  }
  peer.join();
  EXPECT_EQ(received_.size(), total);
  EXPECT_EQ(over_mark.load(), 0u);
  EXPECT_FALSE(holds(out.Push(frame, limits).hold_until));
  // A peer that ends while over the mark is counted no more.
  while (out.Push(frame, limits).hold_until == Outbound::TimePoint{}) {
  }
  EXPECT_EQ(over_mark.load(), 1u);
  out.Close();
  EXPECT_EQ(over_mark.load(), 0u);
}

// A peer that takes a few bytes now and then holds the senders for a while at most: past that it
// is treated as a stalled one, so that a slow or hostile reader cannot stop every call.
TEST_F(OutboundTest, APeerHoldsTheSendersForALimitedTimeHoweverItReads) {
  Outbound out(mutex_, writer_.native_handle());
  const QueueLimits limits{8u << 20, 64u << 10};
  const SharedFrame frame = FrameOf(std::string(1000, 'x'));
  for (int i = 0; i < 1000; ++i) out.Push(frame, limits);  // far over the mark, and over the socket
  const auto over_since = std::chrono::steady_clock::now();
  writer_.non_blocking(true);
  std::atomic<bool> done{false};
  std::thread peer([this, &done] {
    char bytes[500];
    boost::system::error_code ec;
    while (!done && !ec) {
      asio::read(reader_, asio::buffer(bytes), ec);
      std::this_thread::sleep_for(50ms);
    }
  });
  bool held_early = false;
  bool held_late = false;
  while (std::chrono::steady_clock::now() - over_since < Outbound::kLongestHold + 500ms) {
    boost::system::error_code ec;  // would_block: nothing fits now
    const Outbound::Done wrote = out.Written(writer_.write_some(out.TakeWrite(), ec), limits);
    const bool held = wrote.hold_until != Outbound::TimePoint{};
    const auto since = std::chrono::steady_clock::now() - over_since;
    if (since < Outbound::kLongestHold / 2) held_early |= held;
    if (since > Outbound::kLongestHold) held_late |= held;
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  writer_.shutdown(tcp::socket::shutdown_send);  // a read still waiting ends
  peer.join();
  EXPECT_TRUE(held_early) << "a peer that still reads holds the senders at first";
  EXPECT_FALSE(held_late) << "and no longer than the longest hold";
}

}  // namespace
}  // namespace painel
