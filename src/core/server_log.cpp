#include "core/server_log.h"

#include <algorithm>

#include "text/text.h"

namespace painel {
namespace {

// A page polls every two seconds and is answered at once: a few connections at a time at most.
constexpr std::size_t kMostUnshown = 64;
// How far back Unshown looks for the lines already added of its connection: its own connection
// line comes just before the request is answered.
constexpr std::size_t kUnshownLookBack = 4096;
/// How far back a view of some rooms looks for their lines: a few milliseconds' walk at most.
constexpr std::size_t kRoomLookBack = 20000;

}  // namespace

void ServerLog::SetLimits(std::size_t max_lines, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  max_lines_ = max_lines;
  max_bytes_ = max_bytes;
}

void ServerLog::SetSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void ServerLog::Append(std::string line) {
  std::lock_guard lock(mutex_);
  AppendLocked(std::move(line));
}

void ServerLog::Append(std::string line, std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  AppendLocked(std::move(line), connection);
}

void ServerLog::AppendInRoom(std::string line, std::string_view room) {
  std::lock_guard lock(mutex_);
  AppendLocked(std::move(line), 0, room);
}

void ServerLog::AppendLocked(std::string line, std::uint64_t connection, std::optional<std::string_view> room) {
  const std::uint64_t mark = MarkLocked(connection, room.has_value());
  if (deferrals_ != 0)
    deferred_.push_back({std::move(line), mark, connection, room ? std::optional<std::string>(*room) : std::nullopt});
  else
    PushLocked(std::move(line), mark, connection, room);
}

std::uint64_t ServerLog::MarkLocked(std::uint64_t connection, bool in_room) const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::uint64_t mark = static_cast<std::uint64_t>(std::max<std::int64_t>(milliseconds, 0)) & kMilliseconds;
  if (connection != 0 && std::find(unshown_.begin(), unshown_.end(), connection) != unshown_.end())
    mark |= kUnshown;
  if (in_room) mark |= kInRoom;
  return mark;
}

void ServerLog::BeginDeferral() {
  std::lock_guard lock(mutex_);
  ++deferrals_;
}

void ServerLog::AppendFirst(std::string line) {
  std::lock_guard lock(mutex_);
  PushLocked(std::move(line), MarkLocked(0, false), 0, std::nullopt);
}

void ServerLog::EndDeferral() {
  std::lock_guard lock(mutex_);
  if (--deferrals_ != 0) return;
  std::vector<DeferredLine> deferred = std::move(deferred_);
  deferred_.clear();
  for (auto& waiting : deferred) PushLocked(std::move(waiting.line), waiting.mark, waiting.connection, waiting.room);
}

void ServerLog::PushLocked(std::string line, std::uint64_t mark, std::uint64_t connection,
                           std::optional<std::string_view> room) {
  if (sink_) sink_(line);
  bytes_ += line.size();
  lines_.PushBack(line);
  marks_.push_back(mark);
  if (room) rooms_.emplace_back(*room);
  connections_.push_back(connection);
  if (connections_.size() > kUnshownLookBack) connections_.pop_front();
  // The newest line stays even when it alone is over the budget: the operator sees the latest.
  while (lines_.Size() > 1 && (lines_.Size() > max_lines_ || bytes_ > max_bytes_)) {
    bytes_ -= lines_.FrontSize();
    lines_.PopFront();
    if ((marks_.front() & kInRoom) != 0) rooms_.pop_front();
    marks_.pop_front();
    if (connections_.size() > marks_.size()) connections_.pop_front();
    ++dropped_;
  }
}

std::string ServerLog::Text() const {
  std::lock_guard lock(mutex_);
  return lines_.Joined("\r\n");
}

void ServerLog::Unshown(std::uint64_t connection) {
  if (connection == 0) return;
  std::lock_guard lock(mutex_);
  if (std::find(unshown_.begin(), unshown_.end(), connection) == unshown_.end()) {
    if (unshown_.size() == kMostUnshown) unshown_.erase(unshown_.begin());
    unshown_.push_back(connection);
  }
  const std::size_t first = marks_.size() - connections_.size();
  for (std::size_t i = 0; i < connections_.size(); ++i)
    if (connections_[i] == connection) marks_[first + i] |= kUnshown;
  for (DeferredLine& waiting : deferred_)
    if (waiting.connection == connection) waiting.mark |= kUnshown;
}

void ServerLog::Forget(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  std::erase(unshown_, connection);
}

std::string ServerLog::ShownText() const {
  std::lock_guard lock(mutex_);
  std::string text;
  std::size_t i = 0;
  for (const std::string& line : lines_.Lines()) {
    if ((marks_[i++] & kUnshown) != 0) continue;
    AppendOneLine(text, line);
    text += "\r\n";
  }
  return text;
}

std::vector<ShownLine> ServerLog::Shown(std::size_t count) const { return Shown(count, nullptr); }

std::vector<ShownLine> ServerLog::Shown(std::size_t count,
                                        const std::function<bool(std::string_view room)>& in_view) const {
  std::lock_guard lock(mutex_);
  // From the newest back, skipping the lines not shown, until `count` are found; only those are
  // copied, however far back a view of few rooms has to look.
  // A view of few rooms on a busy server looks back so far at most: a quiet clinic sees fewer
  // lines rather than holding up every worker that logs while the whole log is walked.
  std::vector<std::size_t> picked;
  const std::size_t oldest = in_view && marks_.size() > kRoomLookBack ? marks_.size() - kRoomLookBack : 0;
  std::size_t room = rooms_.size();  // past the room of the line being looked at, when it has one
  for (std::size_t i = marks_.size(); i-- > oldest && picked.size() < count;) {
    const std::uint64_t mark = marks_[i];
    const bool in_room = (mark & kInRoom) != 0;
    if (in_room) --room;
    if ((mark & kUnshown) != 0) continue;
    if (in_view && (!in_room || !in_view(rooms_[room]))) continue;
    picked.push_back(i);
  }
  std::reverse(picked.begin(), picked.end());
  std::vector<std::string> lines = lines_.Picked(picked);
  std::vector<ShownLine> shown;
  shown.reserve(picked.size());
  for (std::size_t i = 0; i < picked.size(); ++i)
    shown.push_back({std::chrono::system_clock::time_point(std::chrono::milliseconds(marks_[picked[i]] & kMilliseconds)),
                     std::move(lines[i])});
  return shown;
}

std::vector<std::string> ServerLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_.Lines();
}

std::vector<std::string> ServerLog::Last(std::size_t count) const {
  std::lock_guard lock(mutex_);
  return lines_.Last(count);
}

std::uint64_t ServerLog::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace painel
