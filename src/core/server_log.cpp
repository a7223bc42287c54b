/*
 * Keeps the newest log lines in memory and hands each added line to an optional sink. The public
 * methods take mutex_ around the same lines and counters; AppendLocked expects its caller, Append
 * or a Hold, to have it already.
 */
#include "core/server_log.h"

namespace painel {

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

void ServerLog::AppendLocked(std::string line) {
  // The sink runs under mutex_, which is not recursive, so it must not call back into the log.
  if (sink_) sink_(line);
  bytes_ += line.size();
  lines_.PushBack(line);
  // The newest line stays even when it alone is over the budget: the operator sees the latest.
  while (lines_.Size() > 1 && (lines_.Size() > max_lines_ || bytes_ > max_bytes_)) {
    bytes_ -= lines_.FrontSize();
    lines_.PopFront();
    ++dropped_;
  }
}

std::string ServerLog::Text() const {
  std::lock_guard lock(mutex_);
  return lines_.Joined("\r\n");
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
