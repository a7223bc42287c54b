#include "websocket/outbound.h"

#include "websocket/send_now.h"

namespace painel {
namespace {
/// A queue drained after a burst gives its slots back past this many.
constexpr std::size_t kKeptSlots = 1024;
}  // namespace

OutboundNext Outbound::Push(SharedFrame frame, std::size_t limit, OutboundWay way) {
  std::lock_guard lock(*mutex_);
  if (closed_) return OutboundNext::kNothing;
  const std::size_t cost = Cost(*frame);
  if (cost > limit || cost_ > limit - cost) {
    // A panel that does not read would hold every later call in memory: let it go.
    closed_ = true;
    return OutboundNext::kDrop;
  }
  cost_ += cost;
  queue_.push_back(std::move(frame));
  if (writing_) return OutboundNext::kNothing;
  writing_ = true;  // this thread now owns the way out, until it hands it on
  switch (way) {
    case OutboundWay::kStrand: return OutboundNext::kWrite;
    case OutboundWay::kBatched: return OutboundNext::kBatch;
    case OutboundWay::kNow: break;
  }
  return WriteLocked();
}

OutboundNext Outbound::WriteNow() {
  std::lock_guard lock(*mutex_);
  return WriteLocked();
}

OutboundNext Outbound::WriteLocked() {
  // A last frame is the strand's (the connection ends after it), and a connection that is over
  // may have closed its socket: the descriptor is not touched then.
  if (closed_) return OutboundNext::kWrite;
  // Under the lock, so that the queue holds still; the call never waits for the socket.
  const SendNowResult sent = SendNow(socket_, queue_, queue_.size());
  if (sent.status == SendNowStatus::kFull) return OutboundNext::kWrite;  // the strand waits for room
  if (sent.status == SendNowStatus::kFailed) {
    closed_ = true;  // a failed write ends this peer only
    return OutboundNext::kDrop;
  }
  std::size_t left = sent.written;
  std::size_t done = 0;
  while (done < queue_.size() && left >= queue_[done]->size()) {
    left -= queue_[done]->size();
    cost_ -= Cost(*queue_[done]);
    ++done;
  }
  if (left > 0) {
    // Part of a frame went out: the rest goes first, and other peers keep the whole frame.
    const Bytes& cut = *queue_[done];
    queue_[done] = std::make_shared<const Bytes>(cut.begin() + static_cast<std::ptrdiff_t>(left), cut.end());
    cost_ -= left;
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(done));
  if (!queue_.empty()) return OutboundNext::kWrite;
  writing_ = false;
  return OutboundNext::kNothing;
}

bool Outbound::PushLast(SharedFrame frame, bool end_after) {
  std::lock_guard lock(*mutex_);
  if (closed_) return false;
  closed_ = true;
  end_after_ = end_after;
  cost_ += Cost(*frame);  // even past the limit: it is small, and nothing follows it
  queue_.push_back(std::move(frame));
  if (writing_) return false;
  writing_ = true;
  return true;
}

void Outbound::Close() {
  std::lock_guard lock(*mutex_);
  closed_ = true;
}

const std::vector<SharedFrame>& Outbound::TakeWrite() {
  std::lock_guard lock(*mutex_);
  sending_.swap(queue_);
  return sending_;
}

Outbound::Done Outbound::Written() {
  std::size_t cost = 0;
  for (const auto& frame : sending_) cost += Cost(*frame);
  sending_.clear();
  Done done;
  {
    std::lock_guard lock(*mutex_);
    cost_ -= cost;
    done.more = !queue_.empty();
    writing_ = done.more;
    done.end = !done.more && end_after_;
    if (!done.more && queue_.capacity() > kKeptSlots) std::vector<SharedFrame>().swap(queue_);
  }
  if (sending_.capacity() > kKeptSlots) std::vector<SharedFrame>().swap(sending_);
  return done;
}

std::size_t Outbound::QueuedCost() const {
  std::lock_guard lock(*mutex_);
  return cost_;
}

}  // namespace painel
