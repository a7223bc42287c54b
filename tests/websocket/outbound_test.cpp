// The outbound side of a peer over a real loopback socket: what leaves, in which order, what it
// costs, and who is told to write next.

#include "websocket/outbound.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "support/platform.h"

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
    testing::SetReceiveTimeout(reader_.native_handle(), 30s);
  }

  /// The strand's turn: writes what is queued, waiting for the reader to take it.
  Outbound::Done StrandWrites(Outbound& out) {
    const auto& frames = out.TakeWrite();
    asio::write(writer_, FrameBuffers(frames));
    return out.Written();
  }

  /// The strand writes until the queue is empty while the peer reads all that is still due.
  void Drain(Outbound& out, bool strand_owns) {
    std::thread peer([this] { received_ += Read(expected_.size() - received_.size()); });
    while (strand_owns && StrandWrites(out).more) {
    }
    peer.join();
  }

  std::string Read(std::size_t n) {
    std::string bytes(n, '\0');
    asio::read(reader_, asio::buffer(bytes));
    return bytes;
  }

  asio::io_context io_;
  tcp::socket writer_{io_};
  tcp::socket reader_{io_};
  std::mutex mutex_;
  std::string expected_;  // every byte pushed so far
  std::string received_;  // every byte the peer has read
};

TEST_F(OutboundTest, FramesLeaveWholeAndInOrderWhateverWayTheyTake) {
  Outbound out(mutex_, writer_.native_handle());
  bool strand_owns = false;
  // Sizes that share no factor with the socket buffers, so that writes stop inside frames.
  for (int i = 0; i < 300; ++i) {
    const std::string text = std::to_string(i) + std::string(701 + 13 * i, char('a' + i % 26));
    expected_ += text;
    OutboundNext next = out.Push(FrameOf(text), 64u << 20, i % 3 ? OutboundWay::kNow : OutboundWay::kBatched);
    if (next == OutboundNext::kBatch) next = out.WriteNow();
    if (next == OutboundNext::kWrite) {
      ASSERT_FALSE(strand_owns) << "the way out has one owner at a time";
      strand_owns = true;
    } else {
      ASSERT_EQ(next, OutboundNext::kNothing);
    }
    if (i % 50 == 49) {  // now and then the peer catches up
      Drain(out, strand_owns);
      strand_owns = false;
      EXPECT_EQ(out.QueuedCost(), 0u);
    }
  }
  Drain(out, strand_owns);
  EXPECT_EQ(received_.size(), expected_.size());
  EXPECT_TRUE(received_ == expected_) << "a frame was cut, repeated or reordered";
}

TEST_F(OutboundTest, LimitCountsWhatEachFrameCosts) {
  // Empty pongs from a peer that never reads: each costs far more than its two bytes.
  Outbound out(mutex_, writer_.native_handle());
  const std::size_t limit = 64u << 10;
  const Bytes pong{0x8A, 0x00};
  std::size_t queued = 0;
  OutboundNext next;
  while ((next = out.Push(std::make_shared<const Bytes>(pong), limit, OutboundWay::kStrand)) != OutboundNext::kDrop)
    ++queued;
  EXPECT_EQ(queued, limit / Outbound::Cost(pong));
  EXPECT_LE(out.QueuedCost(), limit);
  EXPECT_EQ(out.Push(std::make_shared<const Bytes>(pong), limit, OutboundWay::kStrand), OutboundNext::kNothing)
      << "a dropped peer queues nothing more";
  EXPECT_FALSE(out.PushLast(FrameOf("last"), true));
}

#if defined(__GLIBC__)
TEST_F(OutboundTest, CostIsNoLessThanTheMemoryAQueuedFrameTakes) {
  Outbound out(mutex_, writer_.native_handle());
  constexpr int kFrames = 20000;
  const Bytes pong{0x8A, 0x00};
  const auto before = mallinfo2().uordblks;
  for (int i = 0; i < kFrames; ++i) out.Push(std::make_shared<const Bytes>(pong), 64u << 20, OutboundWay::kStrand);
  const auto used = mallinfo2().uordblks - before;
  EXPECT_LE(used, out.QueuedCost()) << "bytes in use per frame: " << used / kFrames;
}
#endif

TEST_F(OutboundTest, LastFrameClosesTheQueueAndEndsAfterItIsOut) {
  Outbound out(mutex_, writer_.native_handle());
  // Behind a write in flight: queued, and the owner of the way out writes it.
  ASSERT_EQ(out.Push(FrameOf("one"), 1024, OutboundWay::kStrand), OutboundNext::kWrite);
  const auto& first = out.TakeWrite();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(out.PushLast(FrameOf("last"), true));
  EXPECT_EQ(out.Push(FrameOf("late"), 1024, OutboundWay::kNow), OutboundNext::kNothing);
  asio::write(writer_, FrameBuffers(first));
  Outbound::Done done = out.Written();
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
  EXPECT_EQ(closed.Push(FrameOf("x"), 1024, OutboundWay::kNow), OutboundNext::kNothing);
}

TEST_F(OutboundTest, FailedDirectWriteDropsThePeer) {
  writer_.shutdown(tcp::socket::shutdown_send);
  Outbound out(mutex_, writer_.native_handle());
  EXPECT_EQ(out.Push(FrameOf("call"), 1024, OutboundWay::kNow), OutboundNext::kDrop);
  EXPECT_EQ(out.Push(FrameOf("call"), 1024, OutboundWay::kNow), OutboundNext::kNothing);
}

}  // namespace
}  // namespace painel
