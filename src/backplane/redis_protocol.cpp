#include "backplane/redis_protocol.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace painel {
namespace {

/// `prefix`, `number` in decimal and CRLF: a RESP array's or bulk string's head.
void AppendHead(std::string& out, char prefix, std::size_t number) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  out += prefix;
  out.append(p, static_cast<std::size_t>(end - p));
  out += "\r\n";
}

/// A line's number: an optional '-' and 1 to 18 digits (never past long long), or false.
bool ParseNumber(std::string_view text, long long& number) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return false;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  number = negative ? -value : value;
  return true;
}

/// A byte as a log line may show it.
std::string Shown(char c) {
  if (c >= 0x20 && c < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  return std::string("0x") + kHex[byte >> 4] + kHex[byte & 15];
}

}  // namespace

void AppendRedisCommand(std::string& out, std::initializer_list<std::string_view> arguments) {
  AppendRedisCommand(out, std::span<const std::string_view>(arguments.begin(), arguments.size()));
}

void AppendRedisCommand(std::string& out, std::span<const std::string_view> arguments) {
  std::size_t size = 16;
  for (const auto& argument : arguments) size += argument.size() + 24;
  out.reserve(out.size() + size);
  AppendHead(out, '*', arguments.size());
  for (const auto& argument : arguments) {
    AppendHead(out, '$', argument.size());
    out.append(argument);
    out += "\r\n";
  }
}

std::string FormatRedisCommand(std::initializer_list<std::string_view> arguments) {
  std::string bytes;
  AppendRedisCommand(bytes, arguments);
  return bytes;
}

RedisValue RedisValue::operator[](std::size_t i) const {
  RedisValue element = First();
  while (i-- > 0) element = Next(element);
  return element;
}

RedisReplyReader::RedisReplyReader(std::size_t max_reply) : max_reply_(max_reply) {}

std::span<char> RedisReplyReader::Space(std::size_t at_least) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    need_ = 0;
    // After a large reply, the buffer goes back to a read's size.
    if (capacity_ > 4 * at_least && capacity_ > (1u << 20)) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  if (capacity_ - end_ < at_least) {
    const std::size_t kept = end_ - begin_;
    if (capacity_ - kept < at_least) {
      // Grows by half at least, so that a reply arriving in many reads is copied a few times only.
      const std::size_t capacity = std::max(kept + at_least, capacity_ + capacity_ / 2);
      auto larger = std::make_unique_for_overwrite<char[]>(capacity);
      if (kept) std::memcpy(larger.get(), buffer_.get() + begin_, kept);
      buffer_ = std::move(larger);
      capacity_ = capacity;
    } else if (kept) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
    }
    if (need_) need_ -= begin_;
    begin_ = 0;
    end_ = kept;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

void RedisReplyReader::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::span<char> space = Space(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

void RedisReplyReader::Fail(std::string what) { throw std::runtime_error(what); }

RedisValue RedisReplyReader::Next() {
  if (begin_ == end_) return {};
  const std::size_t start = begin_;
  if (end_ >= need_ && Parse()) {
    need_ = 0;
    // Refused whole as it would be in pieces, however the bytes were cut.
    if (begin_ - start > max_reply_) {
      over_ = true;
      Fail("reply over " + std::to_string(max_reply_) + " bytes");
    }
    return {nodes_.data(), 0};
  }
  // What is buffered is the reply still on its way (the complete ones came out first).
  if (end_ - begin_ > max_reply_) {
    over_ = true;
    Fail("reply over " + std::to_string(max_reply_) + " bytes");
  }
  return {};
}

bool RedisReplyReader::Parse() {
  nodes_.clear();
  const char* const data = buffer_.get();
  std::size_t pos = begin_;
  // The arrays still open, innermost last: their node and the elements they still lack.
  struct Open {
    std::uint32_t node;
    std::uint32_t left;
  };
  Open open[kMaxDepth];
  std::size_t depth = 0;
  std::size_t promised = 1;  // elements the reply has in all, as far as its arrays' counts say
  for (;;) {
    // The line: the type's byte, its text, CRLF.
    const std::size_t limit = std::min(end_, pos + kMaxLine);
    const void* cr = std::memchr(data + pos, '\r', limit - pos);
    if (!cr) {
      if (limit - pos == kMaxLine) Fail("line over " + std::to_string(kMaxLine) + " bytes");
      need_ = end_ + 1;
      return false;
    }
    const std::size_t line_end = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
    if (line_end + 1 >= end_) {
      need_ = line_end + 2;
      return false;
    }
    if (data[line_end + 1] != '\n') Fail("line without CRLF");
    if (line_end == pos) Fail("empty line");
    const char type = data[pos];
    const std::string_view line(data + pos + 1, line_end - pos - 1);
    pos = line_end + 2;
    RedisNode node{RedisType::kNil, 0, 0, 0, {}};
    long long number = 0;
    switch (type) {
      case '+':
        node.type = RedisType::kStatus;
        node.text = line;
        break;
      case '-':
        node.type = RedisType::kError;
        node.text = line;
        break;
      case ':':
        if (!ParseNumber(line, number)) Fail("integer that is no number");
        node.type = RedisType::kInteger;
        node.integer = number;
        break;
      case '$': {
        if (!ParseNumber(line, number) || number < -1) Fail("bulk string of a bad length");
        if (number == -1) break;  // nil
        const auto length = static_cast<std::size_t>(number);
        if (length > max_reply_) {
          over_ = true;
          Fail("bulk string of " + std::to_string(length) + " bytes, over " + std::to_string(max_reply_));
        }
        if (end_ - pos < length + 2) {
          need_ = pos + length + 2;
          return false;
        }
        if (data[pos + length] != '\r' || data[pos + length + 1] != '\n') Fail("bulk string without CRLF");
        node.type = RedisType::kString;
        node.text = std::string_view(data + pos, length);
        pos += length + 2;
        break;
      }
      case '*':
        if (!ParseNumber(line, number) || number < -1) Fail("array of a bad length");
        if (number == -1) break;  // nil
        // Too many elements is too large too: a read of fewer entries may pass.
        if (static_cast<std::size_t>(number) > kMaxArrayElements) {
          over_ = true;
          Fail("array of " + std::to_string(number) + " elements, over " + std::to_string(kMaxArrayElements));
        }
        // Each element takes a node: counted before any is kept.
        if (promised + static_cast<std::size_t>(number) > kMaxElements) {
          over_ = true;
          Fail("more than " + std::to_string(kMaxElements) + " elements");
        }
        promised += static_cast<std::size_t>(number);
        node.type = RedisType::kArray;
        node.elements = static_cast<std::uint32_t>(number);
        break;
      default:
        Fail("unknown reply type " + Shown(type));
    }
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(node);
    if (node.type == RedisType::kArray && node.elements > 0) {
      if (depth == kMaxDepth) Fail("arrays nested over " + std::to_string(kMaxDepth) + " deep");
      open[depth++] = {index, node.elements};
      continue;
    }
    nodes_.back().end = index + 1;
    // Complete: so are the arrays it completes.
    while (depth > 0 && --open[depth - 1].left == 0) {
      nodes_[open[depth - 1].node].end = static_cast<std::uint32_t>(nodes_.size());
      --depth;
    }
    if (depth == 0) {
      begin_ = pos;
      return true;
    }
  }
}

bool IsRedisError(RedisValue reply, std::string& text) {
  if (!reply.Is(RedisType::kError)) return false;
  text.assign(reply.Text());
  return true;
}

}  // namespace painel
