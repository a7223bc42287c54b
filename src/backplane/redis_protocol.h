#pragma once
// Redis's wire protocol (RESP2): commands formatted here (arrays of bulk strings), replies parsed
// here. No I/O: the backplane's own sockets carry the bytes, read straight into the reader's
// buffer; a reply's strings are views into that buffer, and its elements are kept in one array
// that the reader reuses, so a reply costs no allocation once the reader has grown to its size.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace painel {

/// One command with binary-safe arguments, as bytes for the wire.
std::string FormatRedisCommand(std::initializer_list<std::string_view> arguments);
/// The same bytes appended to `out`: a burst of commands in one buffer, with no copy in between.
void AppendRedisCommand(std::string& out, std::initializer_list<std::string_view> arguments);
/// The same with the arguments in a span.
void AppendRedisCommand(std::string& out, std::span<const std::string_view> arguments);

enum class RedisType : std::uint8_t {
  kStatus,   // +OK
  kError,    // -ERR ...
  kInteger,  // :1
  kString,   // $5 hello (bulk)
  kNil,      // $-1 or *-1
  kArray,    // *2 ...
};

/// One element of a parsed reply.
struct RedisNode {
  RedisType type;
  std::uint32_t elements;  // an array's
  std::uint32_t end;       // the index past this element and everything inside it
  long long integer;
  std::string_view text;   // a status's, an error's, a bulk string's bytes
};

/// A reply, or one element inside it: a view, valid until the reader's next Next; the strings it
/// gives stay valid until the reader's next Space or Feed.
class RedisValue {
 public:
  RedisValue() = default;
  RedisValue(const RedisNode* nodes, std::uint32_t index) : nodes_(nodes), index_(index) {}

  RedisType Type() const { return Node().type; }
  bool Is(RedisType type) const { return Node().type == type; }
  bool IsString() const { return Is(RedisType::kString); }
  bool IsArray() const { return Is(RedisType::kArray); }
  /// A status's, an error's, a bulk string's bytes; "" for the others.
  std::string_view Text() const { return Node().text; }
  long long Integer() const { return Node().integer; }
  /// An array's elements; 0 for the others.
  std::size_t Size() const { return Node().elements; }
  /// The `i`th element of an array (i < Size()), found by skipping the ones before it.
  RedisValue operator[](std::size_t i) const;
  /// An array's elements in order: `for (RedisValue e = v.First(); e; e = v.Next(e))`.
  RedisValue First() const { return Size() ? RedisValue(nodes_, index_ + 1) : RedisValue(); }
  RedisValue Next(RedisValue element) const {
    const std::uint32_t next = element.Node().end;
    return next < Node().end ? RedisValue(nodes_, next) : RedisValue();
  }
  explicit operator bool() const { return nodes_ != nullptr; }

 private:
  const RedisNode& Node() const { return nodes_[index_]; }
  const RedisNode* nodes_ = nullptr;
  std::uint32_t index_ = 0;
};

/// Replies out of the bytes a connection received, however they were cut. Every length the bytes
/// announce is checked against the bounds below before anything is kept for it.
class RedisReplyReader {
 public:
  /// Elements one array may announce: a reply the backplane reads has at most a history's entries.
  static constexpr std::size_t kMaxArrayElements = 16384;
  /// Elements of one reply in all, nested ones included: a history's entries, five each.
  static constexpr std::size_t kMaxElements = 131072;
  /// Arrays inside arrays: a stream read is five deep.
  static constexpr std::size_t kMaxDepth = 8;
  /// The longest line (a status, an error, a length).
  static constexpr std::size_t kMaxLine = 65536;

  /// `max_reply`: the most bytes one reply may take on the wire; a longer one fails (Next throws)
  /// as soon as a length says so, or once that much of it is buffered.
  explicit RedisReplyReader(std::size_t max_reply = std::numeric_limits<std::size_t>::max());

  /// Room for at least `at_least` more bytes at the end of what was received: receive into it,
  /// then Commit. Ends the views of every reply given so far.
  std::span<char> Space(std::size_t at_least = 65536);
  /// `n` bytes were received into Space.
  void Commit(std::size_t n) { end_ += n; }
  /// Copies `bytes` in, as Space and Commit would.
  void Feed(std::string_view bytes);

  /// The next complete reply, or an empty value until more bytes arrive. Throws
  /// std::runtime_error, naming what is wrong, when the bytes are not Redis's protocol or pass a
  /// bound; the reader is of no more use then.
  RedisValue Next();
  /// True once Next has thrown for a reply over a bound of size (max_reply, or the elements a
  /// reply may have): one that asks for fewer entries may pass.
  bool Over() const { return over_; }
  /// Bytes received and not yet taken by a reply.
  std::size_t Buffered() const { return end_ - begin_; }

 private:
  /// Parses one reply at begin_: true when complete (nodes_ holds it), false when more bytes are
  /// needed (need_ says how many in all).
  bool Parse();
  [[noreturn]] void Fail(std::string what);

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // the first byte of the next reply
  std::size_t end_ = 0;    // past the last byte received
  std::size_t need_ = 0;   // the reply at begin_ is incomplete until end_ reaches this
  std::vector<RedisNode> nodes_;
  std::size_t max_reply_;
  bool over_ = false;
};

/// True for an error reply; `text` gets its message.
bool IsRedisError(RedisValue reply, std::string& text);

}  // namespace painel
