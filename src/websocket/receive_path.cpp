#include "websocket/receive_path.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace painel {
namespace {

constexpr std::size_t kMaxFrameHead = 14;  // 2 + 8 bytes of length + 4 of key
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::string_view kEndOfHead = "\r\n\r\n";

bool IsControl(std::uint8_t opcode) { return opcode >= 0x8; }
bool IsKnown(std::uint8_t opcode) { return opcode <= kBinary || (opcode >= kClose && opcode <= kPong); }

/// Close codes a peer may put on the wire (RFC 6455, 7.4).
bool IsValidCloseCode(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

/// What to answer a close frame with: its own code, 1002 for a code or a size the protocol
/// forbids, 1007 for a reason that is not UTF-8, 0 (an empty close frame) for an empty one.
std::uint16_t CloseReply(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return 0;
  if (payload.size() == 1) return kCloseProtocolError;
  const unsigned code = unsigned(payload[0]) << 8 | payload[1];
  if (!IsValidCloseCode(code)) return kCloseProtocolError;
  if (!IsValidUtf8(payload.subspan(2))) return kCloseInvalidPayload;
  return static_cast<std::uint16_t>(code);
}

}  // namespace

/// What is kept between reads while a frame or a message is incomplete.
struct ReceivePath::FrameAssembly {
  std::uint8_t head[kMaxFrameHead];  // a frame head cut by a read
  std::uint8_t head_size = 0;
  bool in_frame = false;             // `frame`'s payload is arriving
  FrameHeader frame;
  std::uint64_t frame_left = 0;      // payload bytes still to come
  std::uint64_t frame_taken = 0;     // payload bytes already taken: where the key stands
  std::uint8_t control[kMaxControlPayload];
  std::uint8_t control_size = 0;
  std::uint8_t message_opcode = 0;   // the open data message's opcode; 0 when none is open
  Bytes message;                     // its bytes so far, unmasked
  Utf8Validator utf8;                // its text so far, when it is text

  bool Idle() const { return head_size == 0 && !in_frame && message_opcode == 0; }
};

ReceivePath::ReceivePath() = default;
ReceivePath::~ReceivePath() = default;
ReceivePath::ReceivePath(ReceivePath&&) noexcept = default;
ReceivePath& ReceivePath::operator=(ReceivePath&&) noexcept = default;

ReceivePath::FrameAssembly& ReceivePath::Assembly() {
  if (!assembly_) assembly_ = std::make_unique<FrameAssembly>();
  return *assembly_;
}

void ReceivePath::Receive(std::span<std::uint8_t> data, const ReceiveLimits& limits, ReceiveEvents& events) {
  if (phase_ == Phase::kHead) return ReceiveHead(data, limits, events);
  if (phase_ == Phase::kFrames) ReceiveFrames(data, limits, events);
}

void ReceivePath::StopReading(std::uint16_t code, ReceiveEvents& events) {
  phase_ = Phase::kStopped;
  head_.reset();
  assembly_.reset();
  if (code) events.OnViolation(code);
}

void ReceivePath::ReceiveHead(std::span<std::uint8_t> data, const ReceiveLimits& limits, ReceiveEvents& events) {
  if (!head_) head_ = std::make_unique<Bytes>();
  Bytes& head = *head_;
  // The end may straddle the previous read: look again at its last three bytes.
  const std::size_t from = head.size() < kEndOfHead.size() ? 0 : head.size() - (kEndOfHead.size() - 1);
  head.insert(head.end(), data.begin(), data.end());
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  const std::size_t found = text.find(kEndOfHead, from);
  // The head is judged only once it is complete (or can no longer fit), and always as one piece:
  // the answer does not depend on how it was cut into reads.
  if (found == std::string_view::npos) {
    if (head.size() >= limits.max_head) {  // it cannot end within the limit any more
      phase_ = Phase::kStopped;
      head_.reset();
      events.OnBadRequestHead(431);
    }
    return;
  }
  const std::size_t end = found + kEndOfHead.size();
  const auto whole = std::move(head_);  // kept until what follows the head is handed on
  phase_ = Phase::kStopped;
  if (end > limits.max_head) return events.OnBadRequestHead(431);
  http::request_parser<http::empty_body> parser;
  parser.eager(false);  // stop at the end of the head: what follows is not a body but frames
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());  // bounded above, request line included
  boost::system::error_code ec;
  const std::size_t used = parser.put(asio::buffer(whole->data(), end), ec);
  // A complete head the parser still wants more of is malformed too: it never gets more.
  if (ec || !parser.is_header_done() || used != end) return events.OnBadRequestHead(400);
  if (!events.OnRequestHead(parser.get().base())) return;
  phase_ = Phase::kFrames;
  // Frames sent right behind the request head.
  if (end < whole->size() && events.Reading())
    ReceiveFrames({whole->data() + end, whole->size() - end}, limits, events);
}

std::uint16_t ReceivePath::Judge(const FrameHeader& header, const ReceiveLimits& limits) const {
  const std::uint8_t open = assembly_ ? assembly_->message_opcode : 0;
  if (header.rsv != 0 || !IsKnown(header.opcode)) return kCloseProtocolError;
  if (IsControl(header.opcode)) {
    if (!header.fin || header.payload_length > kMaxControlPayload) return kCloseProtocolError;
    return 0;
  }
  if (header.opcode == kContinuation ? open == 0 : open != 0) return kCloseProtocolError;
  // A 64-bit length must leave its top bit clear.
  if (header.payload_length >> 63) return kCloseProtocolError;
  // By subtraction: what is assembled never exceeds the limit, and a length near 2^64 cannot wrap.
  const std::size_t assembled = header.opcode == kContinuation ? assembly_->message.size() : 0;
  if (header.payload_length > limits.max_message - assembled) return kCloseTooBig;
  return 0;
}

void ReceivePath::ReceiveFrames(std::span<std::uint8_t> data, const ReceiveLimits& limits, ReceiveEvents& events) {
  std::size_t pos = 0;
  while (phase_ == Phase::kFrames && events.Reading()) {
    if (!assembly_ || !assembly_->in_frame) {
      // A new frame: its head first, maybe cut by the previous read.
      FrameHeader header;
      std::size_t head_from_data;
      if (assembly_ && assembly_->head_size > 0) {
        FrameAssembly& a = *assembly_;
        const std::size_t copied = std::min(kMaxFrameHead - a.head_size, data.size() - pos);
        std::memcpy(a.head + a.head_size, data.data() + pos, copied);
        if (DecodeHeader({a.head, a.head_size + copied}, header) == DecodeStatus::kNeedMore) {
          a.head_size = static_cast<std::uint8_t>(a.head_size + copied);
          return;
        }
        head_from_data = header.header_size - a.head_size;
        a.head_size = 0;
      } else {
        if (pos == data.size()) break;
        if (DecodeHeader(data.subspan(pos), header) == DecodeStatus::kNeedMore) {
          FrameAssembly& a = Assembly();
          a.head_size = static_cast<std::uint8_t>(data.size() - pos);
          std::memcpy(a.head, data.data() + pos, a.head_size);
          return;
        }
        head_from_data = header.header_size;
      }
      pos += head_from_data;
      // The head is judged before its length is trusted or anything is allocated for it.
      if (const std::uint16_t code = Judge(header, limits)) return StopReading(code, events);
      const bool opens_nothing = IsControl(header.opcode) || (header.fin && header.opcode != kContinuation);
      if (opens_nothing && header.payload_length <= data.size() - pos) {
        // The common case, a whole frame in one read: handled where it lies.
        const auto payload = data.subspan(pos, static_cast<std::size_t>(header.payload_length));
        pos += payload.size();
        HandleWholeFrame(header, payload, events);
        continue;
      }
      FrameAssembly& a = Assembly();
      a.in_frame = true;
      a.frame = header;
      a.frame_left = header.payload_length;
      a.frame_taken = 0;
      a.control_size = 0;
      if (header.opcode == kText || header.opcode == kBinary) {
        a.message_opcode = header.opcode;
        a.utf8 = Utf8Validator();
      }
    }
    // The payload of the frame in progress, as far as this read has it.
    FrameAssembly& a = *assembly_;
    const auto chunk = data.subspan(pos, static_cast<std::size_t>(std::min<std::uint64_t>(a.frame_left, data.size() - pos)));
    pos += chunk.size();
    if (a.frame.masked) UnMask(chunk, a.frame.mask, static_cast<std::size_t>(a.frame_taken % 4));
    a.frame_taken += chunk.size();
    a.frame_left -= chunk.size();
    if (IsControl(a.frame.opcode)) {
      std::memcpy(a.control + a.control_size, chunk.data(), chunk.size());
      a.control_size = static_cast<std::uint8_t>(a.control_size + chunk.size());
    } else {
      // Text is judged as it arrives: a bad byte closes at once, not when the message is complete.
      if (a.message_opcode == kText && !a.utf8.Feed(chunk)) return StopReading(kCloseInvalidPayload, events);
      a.message.insert(a.message.end(), chunk.begin(), chunk.end());
    }
    if (a.frame_left > 0) return;  // the read is used up
    a.in_frame = false;
    if (IsControl(a.frame.opcode)) {
      HandleControl(a.frame.opcode, {a.control, a.control_size}, events);
    } else if (a.frame.fin) {
      if (a.message_opcode == kText && !a.utf8.Complete()) return StopReading(kCloseInvalidPayload, events);
      const std::uint8_t opcode = a.message_opcode;
      Bytes message = std::move(a.message);
      a.message = Bytes();
      a.message_opcode = 0;
      events.OnMessage(opcode, message);
    }
  }
  // Whole frames leave nothing behind: the connection goes back to its idle size.
  if (assembly_ && assembly_->Idle()) assembly_.reset();
}

void ReceivePath::HandleWholeFrame(const FrameHeader& header, std::span<std::uint8_t> payload, ReceiveEvents& events) {
  if (header.masked) UnMask(payload, header.mask);
  if (IsControl(header.opcode)) return HandleControl(header.opcode, payload, events);
  if (header.opcode == kText && !IsValidUtf8(payload)) return StopReading(kCloseInvalidPayload, events);
  events.OnMessage(header.opcode, payload);
}

void ReceivePath::HandleControl(std::uint8_t opcode, std::span<const std::uint8_t> payload, ReceiveEvents& events) {
  if (opcode == kPing) return events.OnPing(payload);
  if (opcode != kClose) return;  // a pong: nothing to do
  const std::uint16_t reply = CloseReply(payload);
  StopReading(0, events);  // nothing after a close frame is read
  events.OnCloseFrame(reply);
}

}  // namespace painel
