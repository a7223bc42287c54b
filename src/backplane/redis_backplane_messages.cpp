#include "backplane/redis_backplane.h"

#include <algorithm>
#include <vector>

#include "backplane/envelope.h"
#include "backplane/redis_protocol.h"

namespace painel {
namespace {

/// What a message costs while it waits for Redis: the text and the sender in the queue, in the
/// envelope formatted for the wire, and the bookkeeping around them.
constexpr std::size_t kEntryCost = 192;

/// A client's address as a server's log shows it: IPv4 dotted, or IPv6.
bool IsAddress(std::string_view sender) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(sender), ec);
  return !ec;
}

}  // namespace

std::size_t RedisBackplane::Cost(std::string_view sender, std::string_view text, std::string_view room) {
  return 2 * (sender.size() + text.size() + room.size()) + kEntryCost;
}

void RedisBackplane::Publish(std::string sender, std::string text, std::string room) {
  const std::size_t cost = Cost(sender, text, room);
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Down or stopped, with nothing queued before it: relayed here and now, like a single
      // server's message.
      if (!up_ && inbox_.empty() && !draining_) break;
      if (running_ && (backlog_ == 0 || backlog_ + cost <= limits_.max_backlog)) {
        backlog_ += cost;
        inbox_.push_back({std::move(sender), std::move(text), std::move(room)});
        if (!draining_) {
          draining_ = true;
          asio::post(*io_, [this] { Drain(); });
        }
        return;
      }
      // Full: Redis does not keep up. It is taken as down, and this sender waits until what is
      // queued before its message has been relayed locally.
      if (running_ && up_ && !overflowing_) {
        overflowing_ = true;
        overflows_.fetch_add(1, std::memory_order_relaxed);
        asio::post(*io_, [this] {
          bool full = false;
          {
            std::lock_guard guard(mutex_);
            full = backlog_ > limits_.max_backlog / 2;
          }
          // Still well behind when this runs: Redis may have caught up meanwhile, or a new link be up.
          if (state_ == State::kUp && full)
            Fail("mais de " + std::to_string(limits_.max_backlog) + " bytes à espera do Redis");
          std::lock_guard guard(mutex_);
          overflowing_ = false;  // only now: until Fail, the backlog is still this one overflow
        });
      }
      room_.wait(lock);
    }
  }
  const Delivery delivery{sender, text, room};
  deliver_({&delivery, 1});
}

void RedisBackplane::Release(std::size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mutex_);
    backlog_ -= bytes;
  }
  room_.notify_all();
}

void RedisBackplane::Drain() {
  std::deque<Message> batch;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (inbox_.empty()) {
        draining_ = false;
        break;
      }
      batch.swap(inbox_);
    }
    if (state_ == State::kUp) {
      // One write for the burst: Redis reads the PUBLISH commands back to back.
      std::string bytes;
      for (auto& message : batch) {
        const std::uint64_t sequence = next_sequence_++;
        bytes += FormatRedisCommand(
            {"PUBLISH", channel_,
             EncodeEnvelope(server_id_, sequence, message.sender, message.text,
                            rooms_ ? std::optional<std::string_view>(message.room) : std::nullopt)});
        pending_.push_back({sequence, std::move(message.sender), std::move(message.text), std::move(message.room)});
      }
      Send(publisher_, bytes);
    } else {
      DeliverLocally(batch);
    }
    batch.clear();
  }
  room_.notify_all();  // a sender waiting for the queue to empty may go on by itself
}

void RedisBackplane::OnChannelMessage(std::string_view payload, std::vector<Delivery>& batch, std::size_t& released) {
  const auto envelope = DecodeEnvelope(payload);
  // Held to a client's rules: a server's envelope (text in UTF-8), a message no longer than a
  // client may send.
  // A server with rooms off takes no message of a room: it would reach panels of every room.
  if (!envelope || envelope->text.size() > limits_.max_message || (envelope->room && !rooms_)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (envelope->server == server_id_) {
    // This server's own come back in the order it published them, each as it was sent; anything
    // else under its id was published by someone else and releases nothing.
    const auto own = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
      return p.sequence == envelope->sequence && p.sender == envelope->sender && p.text == envelope->text &&
             p.room == envelope->room.value_or(std::string_view());
    });
    if (own == pending_.end()) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Redis keeps a connection's publications in order: those before it were lost on the way, and
    // go to this server's clients in their place (kept alive until the batch is relayed).
    for (auto it = pending_.begin(); it != own; ++it) {
      released += Cost(it->sender, it->text, it->room);
      lost_.push_back(std::move(*it));
      batch.push_back({lost_.back().sender, lost_.back().text, lost_.back().room});
    }
    released += Cost(own->sender, own->text, own->room);
    pending_.erase(pending_.begin(), std::next(own));
  } else if (!IsAddress(envelope->sender)) {
    refused_.fetch_add(1, std::memory_order_relaxed);  // another server's: from a client's address
    return;
  }
  batch.push_back({envelope->sender, envelope->text, envelope->room.value_or(std::string_view())});
}

void RedisBackplane::DeliverPending() {
  DeliverLocally(pending_);
  pending_.clear();
}

template <class Messages>
void RedisBackplane::DeliverLocally(const Messages& messages) {
  if (messages.empty()) return;
  std::vector<Delivery> deliveries;
  deliveries.reserve(messages.size());
  std::size_t bytes = 0;
  for (const auto& message : messages) {
    deliveries.push_back({message.sender, message.text, message.room});
    bytes += Cost(message.sender, message.text, message.room);
  }
  deliver_(deliveries);
  Release(bytes);
}

}  // namespace painel
