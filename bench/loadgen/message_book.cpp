/*
 * Composes the message texts into one buffer of equal slots, allocated in the constructor and not
 * resized afterwards. A slot's place follows from sender and sequence number, so the returned
 * views stay valid as long as the book does.
 */
#include "message_book.h"

#include <algorithm>

// The stride is at least 160 so that the fixed fields fit even when a smaller size is asked for.
MessageBook::MessageBook(std::uint32_t senders, std::uint32_t per_sender, std::uint32_t size)
    : senders_(senders), per_sender_(per_sender), size_(size), stride_(std::max<std::uint32_t>(size, 160)),
      text_(static_cast<std::size_t>(senders) * per_sender * stride_),
      length_(static_cast<std::size_t>(senders) * per_sender),
      sent_ns_(static_cast<std::size_t>(senders) * per_sender),
      pending_(static_cast<std::size_t>(senders) * per_sender) {}

std::string_view MessageBook::Compose(std::uint32_t sender, std::uint32_t seq, std::uint64_t now,
                                      std::uint32_t receivers) {
  const std::size_t index = Index(sender, seq);
  char* const begin = &text_[index * stride_];
  char* p = begin;
  auto put = [&p](std::string_view s) { p = std::copy(s.begin(), s.end(), p); };
  auto num = [&p](std::uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; };
  put(kHead);
  num(sender);
  put(kSeq);
  num(seq);
  put(",\"enviado_ns\":");
  num(now);
  // Keeps the last three digits: seq 1234 gives A234.
  put(",\"chamada\":{\"senha\":\"A");
  *p++ = static_cast<char>('0' + seq / 100 % 10);
  *p++ = static_cast<char>('0' + seq / 10 % 10);
  *p++ = static_cast<char>('0' + seq % 10);
  put("\",\"guiche\":");
  num(sender % 40 + 1);
  put("},\"pad\":\"");
  // The 2 stands for the closing quote and brace. With 95 bytes used and a size of 100, five 'x'
  // are added.
  const std::size_t used = static_cast<std::size_t>(p - begin) + 2;
  if (used < size_) p = std::fill_n(p, size_ - used, 'x');
  put("\"}");
  length_[index] = static_cast<std::uint16_t>(p - begin);
  sent_ns_[index] = now;
  pending_[index] = receivers;
  return {begin, length_[index]};
}
