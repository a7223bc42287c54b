#include "websocket/outbound.h"

#include "websocket/send_now.h"

namespace painel {
namespace {
/// A queue drained after a burst gives its slots back past this many.
constexpr std::size_t kKeptSlots = 1024;
}  // namespace

Outbound::Pushed Outbound::Push(SharedFrame frame, const QueueLimits& limits) {
  std::lock_guard lock(*mutex_);
  if (closed_) return {Queued::kClosed};
  const std::size_t cost = Cost(*frame);
  // By subtraction: a sum could wrap.
  if (cost > limits.max_cost || cost_ > limits.max_cost - cost) {
    // A panel that does not read would hold every later call in memory: let it go.
    closed_ = true;
    LeaveMarkLocked();
    return {Queued::kOverLimit};
  }
  cost_ += cost;
  queue_.push_back(std::move(frame));
  Pushed pushed{writing_ ? Queued::kBehindWriter : Queued::kStartWriting};
  writing_ = true;
  if (cost_ > limits.hold_above) {
    // The clock is read only here, for a peer that is behind: the relay path pays nothing else.
    const auto now = std::chrono::steady_clock::now();
    if (!over_mark_) {
      over_mark_ = true;
      moved_ = over_since_ = now;
      if (over_mark_count_) over_mark_count_->fetch_add(1, std::memory_order_relaxed);
    }
    pushed.hold_until = HoldUntilLocked(now);
  }
  return pushed;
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

void Outbound::CountOverMarkIn(std::atomic<std::size_t>* over_mark) {
  std::lock_guard lock(*mutex_);
  // Already over the mark (a large plain answer still queued ahead of the upgrade): counted in
  // the new place from now on, so that leaving the mark takes back what was given.
  if (over_mark_) {
    if (over_mark_count_) over_mark_count_->fetch_sub(1, std::memory_order_relaxed);
    if (over_mark) over_mark->fetch_add(1, std::memory_order_relaxed);
  }
  over_mark_count_ = over_mark;
}

void Outbound::Close() {
  std::lock_guard lock(*mutex_);
  closed_ = true;
  LeaveMarkLocked();
}

Outbound::TimePoint Outbound::HoldUntilLocked(TimePoint now) const {
  const TimePoint until = std::min(moved_ + kStalledAfter, over_since_ + kLongestHold);
  return now < until ? until : TimePoint{};
}

bool Outbound::AcceptsNoMore() const {
  std::lock_guard lock(*mutex_);
  return closed_;
}

void Outbound::LeaveMarkLocked() {
  if (!over_mark_) return;
  over_mark_ = false;
  if (over_mark_count_) over_mark_count_->fetch_sub(1, std::memory_order_relaxed);
}

Outbound::SentNow Outbound::WriteWithoutWaiting(const QueueLimits& limits) {
  std::lock_guard lock(*mutex_);
  // A last frame is the strand's (the connection ends after it), and a connection that is over
  // may have closed its socket: the descriptor is not touched then.
  if (closed_) return {Sent::kRestLater};
  TakeQueuedLocked();
  const SendNowResult sent = SendNow(socket_, FrameBuffers(sending_, offset_));
  if (sent.status == SendNowStatus::kFull) return {Sent::kRestLater};
  if (sent.status == SendNowStatus::kFailed) {
    closed_ = true;  // a failed write ends this peer only
    LeaveMarkLocked();
    return {Sent::kFailed};
  }
  SentNow result{Sent::kRestLater};
  if (!ConsumeLocked(sent.written, limits.hold_above, result.hold_until)) return result;
  writing_ = false;
  result.sent = Sent::kAllOut;
  return result;
}

FrameBuffers Outbound::TakeWrite() {
  std::lock_guard lock(*mutex_);
  TakeQueuedLocked();
  return FrameBuffers(sending_, offset_);
}

Outbound::Done Outbound::Written(std::size_t n, const QueueLimits& limits) {
  std::lock_guard lock(*mutex_);
  Done done;
  done.more = !ConsumeLocked(n, limits.hold_above, done.hold_until);
  writing_ = done.more;
  done.end = !done.more && end_after_;
  return done;
}

void Outbound::TakeQueuedLocked() {
  if (sending_.empty()) {
    sending_.swap(queue_);
  } else {
    sending_.insert(sending_.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
}

bool Outbound::ConsumeLocked(std::size_t n, std::size_t hold_above, TimePoint& hold_until) {
  const bool moved = n > 0;
  std::size_t done = 0;
  while (done < sending_.size() && n >= sending_[done]->size() - offset_) {
    n -= sending_[done]->size() - offset_;
    cost_ -= Cost(*sending_[done]) - offset_;
    offset_ = 0;
    ++done;
  }
  // Part of a frame went out: the rest goes first, and other peers keep the whole frame.
  offset_ += n;
  cost_ -= n;
  sending_.erase(sending_.begin(), sending_.begin() + static_cast<std::ptrdiff_t>(done));
  if (cost_ <= hold_above) LeaveMarkLocked();
  if (over_mark_ && moved) {
    moved_ = std::chrono::steady_clock::now();
    hold_until = HoldUntilLocked(moved_);
  }
  if (!sending_.empty() || !queue_.empty()) return false;
  if (queue_.capacity() > kKeptSlots) std::vector<SharedFrame>().swap(queue_);
  if (sending_.capacity() > kKeptSlots) std::vector<SharedFrame>().swap(sending_);
  return true;
}

std::size_t Outbound::QueuedCost() const {
  std::lock_guard lock(*mutex_);
  return cost_;
}

}  // namespace painel
