#pragma once
// The in-memory log's lines, packed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace painel {

/// Lines of text, oldest first, each kept byte for byte (line feeds and NULs included). Packed: a
/// line costs its bytes and four more, where a string of its own cost a 32-byte slot and a heap
/// block (a full log of 100000 short lines: about 2.5 MB instead of 6.5).
class LineLog {
 public:
  /// `line` is at most 4 GiB - 1 bytes long (a log line holds one message, and those are far
  /// smaller).
  void PushBack(std::string_view line);
  /// Drops the oldest line; there must be one.
  void PopFront();

  std::size_t Size() const { return lengths_.size(); }
  /// The length of the oldest line; there must be one.
  std::size_t FrontSize() const { return lengths_.front(); }

  /// Every line, oldest first, each followed by `separator`.
  std::string Joined(std::string_view separator) const;
  /// Every line, oldest first.
  std::vector<std::string> Lines() const;
  /// The newest `count` lines (all when there are fewer), oldest first; costs what it copies.
  std::vector<std::string> Last(std::size_t count) const;
  /// The lines at `indices` (0 the oldest; ascending, each below Size()), in that order; costs what
  /// it copies and a look at the lengths from the first of them on.
  std::vector<std::string> Picked(const std::vector<std::size_t>& indices) const;

 private:
  std::deque<char> text_;               // the lines' bytes, one after another
  std::deque<std::uint32_t> lengths_;   // each line's length, oldest first
};

}  // namespace painel
