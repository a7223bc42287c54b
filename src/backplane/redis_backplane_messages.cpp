// The stream's entries: how a call of this server is written as one (XADD), how one read back is
// told from a copy or a stranger's and handed on, and what this server keeps until its own come
// back. The road of a call through Redis is in redis_backplane.cpp, which calls these.

#include "backplane/redis_backplane.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "backplane/envelope.h"
#include "backplane/redis_protocol.h"

namespace painel {
namespace {

/// A client's address as a server's log shows it: IPv4 dotted, or IPv6, with at most a scope id
/// of letters and digits (an interface's name or number).
bool IsAddress(std::string_view sender) {
  boost::system::error_code ec;
  // Copied to the stack for the parser, which takes a C string: no allocation per entry.
  char text[64];
  if (sender.size() >= sizeof text) return false;
  std::memcpy(text, sender.data(), sender.size());
  text[sender.size()] = '\0';
  const auto percent = sender.find('%');
  if (percent == std::string_view::npos) {
    asio::ip::make_address(static_cast<const char*>(text), ec);
    return !ec;
  }
  const std::string_view scope = sender.substr(percent + 1);
  if (scope.empty() || scope.size() > 15) return false;
  for (const char c : scope)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  // The address without its scope: Windows takes a scope only when it names one of its own
  // interfaces, and the sender's is another machine's.
  text[percent] = '\0';
  asio::ip::make_address_v6(static_cast<const char*>(text), ec);
  return !ec;
}

/// A burst's calls share a stream entry up to this many bytes of envelopes (a larger call has one
/// of its own): Redis then takes, keeps and hands out one entry for many calls.
constexpr std::size_t kEntryBytes = 32u << 10;

/// What Redis keeps for an entry beyond its envelopes, about: its id, the fields' names and
/// lengths, its share of the stream's nodes.
constexpr std::size_t kEntryOverhead = 200;

/// Entries a starting server reads at a time for its history: at most kEntryBytes each, so a
/// page stays within a read's budget.
constexpr std::size_t kSeedPage = 1024;

/// A call's field in a stream entry. A call appended again after it was in the stream is
/// "c<id>", the id of the entry it was in.
constexpr std::string_view kField = "m";
constexpr char kCopyField = 'c';

/// Entries over which this server's entry size is averaged for the stream's length.
constexpr double kEntriesAveraged = 4096;

/// Other servers remembered for copies; the least recently heard of goes first.
constexpr std::size_t kServersRemembered = 1024;

}  // namespace

RedisBackplane::StreamId RedisBackplane::ParseStreamId(std::string_view text) {
  StreamId id;
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return {};
  const char* end = text.data() + text.size();
  const auto [ms_end, ms_error] = std::from_chars(text.data(), text.data() + dash, id.ms);
  const auto [sequence_end, sequence_error] = std::from_chars(text.data() + dash + 1, end, id.sequence);
  if (ms_error != std::errc() || ms_end != text.data() + dash || sequence_error != std::errc() || sequence_end != end)
    return {};
  return id;
}

void RedisBackplane::AppendAdds(std::string& bytes, std::size_t first) {
  std::size_t size = 0;
  for (std::size_t i = first; i < kept_.size(); ++i) {
    const Entry& entry = kept_[i];
    std::string envelope = EncodeEnvelope(server_id_, entry.sequence, entry.message.sender, entry.message.text,
                                          rooms_ ? std::optional<std::string_view>(entry.message.room) : std::nullopt);
    if (!calls_.empty() && size + envelope.size() > kEntryBytes) {
      AppendEntry(bytes, size);
      size = 0;
    }
    size += envelope.size();
    if (entry.id.Known())
      calls_.emplace_back(kCopyField + std::to_string(entry.id.ms) + '-' + std::to_string(entry.id.sequence),
                          std::move(envelope));
    else
      calls_.emplace_back(kField, std::move(envelope));
  }
  if (!calls_.empty()) AppendEntry(bytes, size);
}

void RedisBackplane::AppendEntry(std::string& bytes, std::size_t size) {
  // The stream is kept to about stream_bytes, in at most stream_length entries: when this
  // server's entries grow large (a flood's bursts, large calls), it asks Redis to keep fewer of
  // them. Their size is averaged over the last few thousand, so that one large call does not cut
  // the stream short for everyone.
  average_entry_ += (static_cast<double>(size + kEntryOverhead) - average_entry_) / kEntriesAveraged;
  const auto length = std::clamp<std::size_t>(static_cast<std::size_t>(limits_.stream_bytes / average_entry_), 1,
                                              limits_.stream_length);
  const std::string length_text = std::to_string(length);
  arguments_.assign({"XADD", channel_, "MAXLEN", "~", length_text, "*"});
  for (const auto& [field, envelope] : calls_) {
    arguments_.push_back(field);
    arguments_.push_back(envelope);
  }
  AppendRedisCommand(bytes, arguments_);
  adds_.push_back(calls_.size());
  calls_.clear();
}

void RedisBackplane::AppendKept() {
  // Every entry kept: those Redis did not acknowledge, and those the stream had, which a master
  // that failed over before its replica had them lost (as did a Redis restarted without its
  // data). The other servers know a copy by its server's id and sequence; those the stream had
  // are marked as copies of their entry, which a server that started after it and never heard of
  // this one does not take for new calls (they are its history).
  std::string bytes;
  adds_.clear();
  AppendAdds(bytes, 0);
  stored_ = done_ = answered_ = 0;
  if (!bytes.empty()) Send(writer_, std::move(bytes));
}

std::size_t RedisBackplane::SeedPage() const { return std::clamp<std::size_t>(history_entries_, 1, kSeedPage); }

std::string RedisBackplane::SeedQuery(std::string_view before) const {
  const std::string count = std::to_string(SeedPage());
  return FormatRedisCommand(
      {"XREVRANGE", channel_, before.empty() ? "+" : "(" + std::string(before), "-", "COUNT", count});
}

void RedisBackplane::OnStartTime(RedisValue reply) {
  // [seconds, microseconds]: when this server started, in the stream's terms (its ids are the
  // master's milliseconds), for a stream that is empty or whose newest entry is older.
  if (!reply.IsArray() || reply.Size() != 2 || !reply[0].IsString() || !reply[1].IsString()) return;
  const std::string_view seconds = reply[0].Text(), micros = reply[1].Text();
  std::uint64_t s = 0, us = 0;
  const auto [s_end, s_error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), s);
  const auto [us_end, us_error] = std::from_chars(micros.data(), micros.data() + micros.size(), us);
  if (s_error != std::errc() || us_error != std::errc() || s > (UINT64_MAX / 1000) - 1) return;
  start_id_ = std::max(start_id_, StreamId{s * 1000 + us / 1000, 0});
}

std::optional<std::string> RedisBackplane::OnStreamEnd(RedisValue entries) {
  // Newest first, a page at a time. Where the reader starts: after the newest ("0-0" before
  // anything).
  const bool first_page = !last_id_;
  if (first_page) last_id_ = "0-0";
  std::size_t read = 0;
  std::string_view oldest;
  std::vector<std::string_view> calls;
  if (entries.IsArray())
    for (RedisValue entry = entries.First(); entry; entry = entries.Next(entry)) {
      ++read;
      if (!entry.IsArray() || entry.Size() != 2 || !entry.First().IsString()) continue;
      if (first_page && oldest.empty()) {
        last_id_.emplace(entry.First().Text());
        start_id_ = std::max(start_id_, ParseStreamId(*last_id_));
      }
      oldest = entry.First().Text();
      calls.clear();
      ForEachCall(entry[1], [&](std::string_view payload, std::optional<StreamId>) { calls.push_back(payload); });
      if (calls.empty()) refused_.fetch_add(1, std::memory_order_relaxed);
      // Kept newest first, so an entry's own calls go in backwards.
      for (auto it = calls.rbegin(); it != calls.rend(); ++it) seed_calls_.emplace_back(*it);
    }
  // A full page, and the history wants older ones too.
  if (read == SeedPage() && !oldest.empty() && seed_calls_.size() < history_entries_) return std::string(oldest);
  // The newest the history wants, oldest first; a copy of an older call is as good as it here.
  if (seed_calls_.size() > history_entries_) seed_calls_.resize(history_entries_);
  std::vector<Delivery> seed;
  for (auto it = seed_calls_.rbegin(); it != seed_calls_.rend(); ++it) OnEnvelope(*it, {}, {}, seed);
  if (seed_ && !seed.empty()) seed_(seed);
  std::vector<std::string>().swap(seed_calls_);
  seeding_ = false;
  return std::nullopt;
}

template <typename Call>
void RedisBackplane::ForEachCall(RedisValue fields, Call&& call) {
  if (!fields.IsArray()) return;
  for (RedisValue key = fields.First(); key; key = fields.Next(key)) {
    const RedisValue value = fields.Next(key);
    if (!value) break;
    if (key.IsString() && value.IsString()) {
      const std::string_view name = key.Text();
      // A copy whose id is not one is taken as the oldest.
      if (name == kField) call(value.Text(), std::optional<StreamId>());
      else if (!name.empty() && name.front() == kCopyField)
        call(value.Text(), std::optional<StreamId>(ParseStreamId(name.substr(1))));
    }
    key = value;
  }
}

void RedisBackplane::OnStreamEntry(std::string_view id, RedisValue fields, std::vector<Delivery>& batch) {
  if (single_reads_ > 0) --single_reads_;
  const StreamId entry = ParseStreamId(id);
  bool any = false;
  ForEachCall(fields, [&](std::string_view payload, std::optional<StreamId> copy_of) {
    any = true;
    OnEnvelope(payload, entry, copy_of, batch);
  });
  if (!any) refused_.fetch_add(1, std::memory_order_relaxed);  // no call in it
}

void RedisBackplane::OnEnvelope(std::string_view payload, StreamId id, std::optional<StreamId> copy_of,
                                std::vector<Delivery>& batch) {
  const auto envelope = DecodeEnvelope(payload);
  // Held to a client's rules: a server's envelope (text in UTF-8), a message no longer than a
  // client may send. A server with rooms off takes no message of a room: it would reach panels of
  // every room.
  if (!envelope || envelope->text.size() > limits_.max_message || (envelope->room && !rooms_)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::string_view room = envelope->room.value_or(std::string_view());
  if (envelope->server == server_id_) {
    // This server's own come back in the order it appended them, each as it was sent; anything
    // else under its id was written by someone else. Looked for among those not back yet.
    const auto first = kept_.begin() + static_cast<std::ptrdiff_t>(stored_);
    const auto own = std::lower_bound(first, kept_.end(), envelope->sequence,
                                      [](const Entry& e, std::uint64_t sequence) { return e.sequence < sequence; });
    if (own == kept_.end() || own->sequence != envelope->sequence) {
      // Done with already (a copy appended again), or never this server's.
      if (envelope->sequence >= next_sequence_) refused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (own->message.sender != envelope->sender || own->message.text != envelope->text || own->message.room != room) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Those appended before it on the same connection are in the stream too; those not relayed
    // yet went from the stream unread (trimmed), and go to this server's clients in their place.
    stored_ = static_cast<std::size_t>(own - kept_.begin()) + 1;
    for (auto it = first; it != std::next(own); ++it) {
      if (!it->id.Known()) it->id = id;  // in this entry, or one before it
      if (it->relayed) continue;  // relayed here while Redis was down
      it->relayed = true;
      batch.push_back({it->message.sender, it->message.text, it->message.room});
    }
    return;
  }
  if (!IsAddress(envelope->sender)) {
    refused_.fetch_add(1, std::memory_order_relaxed);  // another server's: from a client's address
    return;
  }
  // Another server's: a copy of one relayed already (appended again after a lost answer) is known
  // by its sequence, as each server appends in its own order.
  ++entries_read_;
  auto seen = seen_.find(envelope->server);
  if (seen != seen_.end()) {
    if (envelope->sequence <= seen->second.sequence) return;
    seen->second = {envelope->sequence, entries_read_};
  } else if (copy_of && *copy_of <= start_id_) {
    // A call appended again after an outage, first in the stream before this server started, by a
    // server it has not heard from since: its history, not a new call.
    return;
  } else {
    if (seen_.size() >= kServersRemembered)
      seen_.erase(std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
        return a.second.touched < b.second.touched;
      }));
    seen_.emplace(std::string(envelope->server), Seen{envelope->sequence, entries_read_});
  }
  batch.push_back({envelope->sender, envelope->text, room});
}

void RedisBackplane::Trim() {
  const auto now = std::chrono::steady_clock::now();
  std::size_t freed = 0;
  // One whose XADD is still on its way is not done: its answer acknowledges the oldest sent.
  for (; done_ < std::min(stored_, answered_); ++done_) {
    Entry& entry = kept_[done_];
    if (!entry.relayed) break;
    entry.done_at = now;
    if (entry.done) continue;  // appended again after an outage, and counted as done before it
    entry.done = true;
    freed += Cost(entry.message);
  }
  stored_bytes_ += freed;
  // An outage does not age them: they are appended again after it.
  while (done_ > 0 && (stored_bytes_ > limits_.max_stored ||
                       (state_ == State::kUp && now - kept_.front().done_at >= timing_.keep_stored))) {
    stored_bytes_ -= Cost(kept_.front().message);
    kept_.pop_front();
    --done_;
    --stored_;
    --answered_;
  }
  if (freed == 0) return;
  std::uint64_t shed = 0;
  {
    std::lock_guard lock(mutex_);
    backlog_ -= freed;
    // Room again: the spell of messages relayed here only is over once half the bound is free.
    if (shedding_ && backlog_ <= limits_.max_backlog / 2) {
      shedding_ = false;
      shed = shed_;
      shed_ = 0;
    }
  }
  if (shed > 0) log_("#Redis: " + std::to_string(shed) + " chamadas só neste servidor; de novo pelo Redis");
}

}  // namespace painel
