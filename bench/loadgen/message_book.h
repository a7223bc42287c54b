#pragma once

// Every text is kept until the end, so a received frame is checked against the exact bytes that
// were sent. The text starts with its sender and sequence number, which is how a receiver finds
// what it should be.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class MessageBook {
 public:
  MessageBook(std::uint32_t senders, std::uint32_t per_sender, std::uint32_t size);

  std::size_t Index(std::uint32_t sender, std::uint32_t seq) const {
    return static_cast<std::size_t>(sender) * per_sender_ + seq;
  }

  /// Writes the text of message (sender, seq), a small JSON call record, stamped with `now`;
  /// `receivers` must each get it before it is settled.
  std::string_view Compose(std::uint32_t sender, std::uint32_t seq, std::uint64_t now, std::uint32_t receivers);

  std::string_view Text(std::size_t index) const { return {&text_[index * stride_], length_[index]}; }
  std::uint64_t SentNs(std::size_t index) const { return sent_ns_[index]; }
  /// One more receiver has the message; returns how many have yet to get it.
  std::uint32_t Received(std::size_t index) { return --pending_[index]; }

  /// Sender and sequence number named by a received text; false when it names none.
  bool Identify(std::string_view text, std::uint32_t& sender, std::uint32_t& seq) const {
    if (text.substr(0, kHead.size()) != kHead) return false;
    const char* p = text.data() + kHead.size();
    const char* const end = text.data() + text.size();
    auto r = std::from_chars(p, end, sender);
    if (r.ec != std::errc{} || std::string_view(r.ptr, static_cast<std::size_t>(end - r.ptr)).substr(0, kSeq.size()) != kSeq)
      return false;
    r = std::from_chars(r.ptr + kSeq.size(), end, seq);
    return r.ec == std::errc{} && sender < senders_ && seq < per_sender_;
  }

 private:
  static constexpr std::string_view kHead = "{\"origem\":";
  static constexpr std::string_view kSeq = ",\"seq\":";

  std::uint32_t senders_, per_sender_, size_, stride_;
  std::vector<char> text_;
  std::vector<std::uint16_t> length_;
  std::vector<std::uint64_t> sent_ns_;
  std::vector<std::uint32_t> pending_;
};
