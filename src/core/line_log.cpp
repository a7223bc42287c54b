/*
 * Stores the lines end to end in one queue of bytes, with a parallel queue of their lengths. No
 * line's offset is kept, so readers find a line by adding up lengths from one end. PushBack and
 * PopFront change both queues, which keeps the sum of the lengths equal to the bytes held.
 */
#include "core/line_log.h"

#include <algorithm>
#include <cstddef>

namespace painel {

void LineLog::PushBack(std::string_view line) {
  text_.insert(text_.end(), line.begin(), line.end());
  lengths_.push_back(static_cast<std::uint32_t>(line.size()));
}

void LineLog::PopFront() {
  // The bytes go first, while the front length still tells how many there are.
  text_.erase(text_.begin(), text_.begin() + lengths_.front());
  lengths_.pop_front();
}

std::string LineLog::Joined(std::string_view separator) const {
  std::string text;
  text.reserve(text_.size() + lengths_.size() * separator.size());
  auto at = text_.begin();
  for (const std::uint32_t length : lengths_) {
    text.insert(text.end(), at, at + length);
    text.append(separator);
    at += length;
  }
  return text;
}

std::vector<std::string> LineLog::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(lengths_.size());
  auto at = text_.begin();
  for (const std::uint32_t length : lengths_) {
    lines.emplace_back(at, at + length);
    at += length;
  }
  return lines;
}

std::vector<std::string> LineLog::Last(std::size_t count) const {
  count = std::min(count, lengths_.size());
  // Measured from the end: a long log costs nothing for the lines it skips.
  std::size_t bytes = 0;
  // With lengths 3, 5, 2 and a count of 2, bytes becomes 7, so copying starts at offset 3 of 10.
  for (auto length = lengths_.end() - static_cast<std::ptrdiff_t>(count); length != lengths_.end(); ++length)
    bytes += *length;
  std::vector<std::string> lines;
  lines.reserve(count);
  auto at = text_.end() - static_cast<std::ptrdiff_t>(bytes);
  for (auto length = lengths_.end() - static_cast<std::ptrdiff_t>(count); length != lengths_.end(); ++length) {
    lines.emplace_back(at, at + *length);
    at += *length;
  }
  return lines;
}

std::vector<std::string> LineLog::Picked(const std::vector<std::size_t>& indices) const {
  std::vector<std::string> lines;
  if (indices.empty()) return lines;
  lines.reserve(indices.size());
  // Measured from the end, as Last is: the lines before the first index cost nothing.
  std::size_t bytes = 0;
  for (auto length = lengths_.begin() + static_cast<std::ptrdiff_t>(indices.front()); length != lengths_.end();
       ++length)
    bytes += *length;
  auto at = text_.end() - static_cast<std::ptrdiff_t>(bytes);
  std::size_t index = indices.front();
  for (const std::size_t wanted : indices) {
    // Both advance together and the copy moves neither, so an index given twice copies its line
    // twice. Lengths 3, 5, 2 with indices 0 and 2 skip 8 bytes to the last line.
    for (; index < wanted; ++index) at += lengths_[index];
    lines.emplace_back(at, at + lengths_[index]);
  }
  return lines;
}

}  // namespace painel
