// The HTTP side on any bytes: the request head read by Beast's parser set up as a connection sets
// it up (need-more, the head limit, the bytes behind the head), the answer the server would give,
// and the handshake helpers on what the parser accepted. The input arrives whole and again in two
// reads cut at a point taken from its bytes; a head accepted one way is accepted the other.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "websocket/connection.h"
#include "websocket/handshake.h"

namespace {

using namespace painel;

constexpr std::string_view kDate = "Mon, 14 Dec 2026 12:00:00 GMT";

/// How reading a head ended: the answer's status (101 for the handshake), or nothing while the
/// parser still waits for bytes.
struct Outcome {
  std::optional<int> status;
  std::size_t used = 0;                                  // bytes of the head, when complete
  std::optional<http::request_header<>> request;         // when complete
};

/// A connection's reading of the head: every read appended to what the parser has not taken yet,
/// given to the parser until the head is complete; an error or an overlong head answered at once.
Outcome ReadHead(std::string_view bytes, std::size_t cut, bool origin_allowed) {
  const std::size_t max_head = ServerLimits{}.max_head;
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(max_head));
  std::string head;
  std::size_t taken = 0;
  Outcome outcome;
  for (const std::string_view read : {bytes.substr(0, cut), bytes.substr(cut)}) {
    if (read.empty()) continue;
    head.append(read);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(head), ec);
    FUZZ_CHECK(used <= head.size());
    const std::size_t head_size = taken + used;
    if (ec == http::error::need_more) {
      head.erase(0, used);
      taken = head_size;
      if (head_size + head.size() > max_head) return {431, 0, std::nullopt};
      continue;
    }
    if (ec) return {ec == http::error::header_limit ? 431 : 400, 0, std::nullopt};
    if (head_size > max_head) return {431, 0, std::nullopt};
    FUZZ_CHECK(parser.is_header_done());
    FUZZ_CHECK(used > 0 && head[used - 1] == '\n');
    outcome.used = head_size;
    outcome.request = parser.get().base();
    outcome.status = AnswerStatus(*outcome.request, [&](std::string_view) { return origin_allowed; });
    return outcome;
  }
  return outcome;
}

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string_view TrimmedReference(std::string_view s) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

/// The first field of that name in the order the client sent them, trimmed.
std::string_view FirstField(const http::fields& fields, std::string_view name) {
  for (const auto& field : fields)
    if (SameIgnoringCase(View(field.name_string()), name)) return TrimmedReference(View(field.value()));
  return {};
}

/// Every line of a head ends with CR LF and holds no other CR or LF: nothing a client sends can
/// add a line to an answer.
std::size_t CheckLines(std::string_view head) {
  FUZZ_CHECK(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n");
  std::size_t lines = 0;
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t end = head.find("\r\n", start);
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view line = head.substr(start, end - start);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    ++lines;
    start = end + 2;
  }
  return lines;
}

void CheckHandshake(const http::request_header<>& request) {
  const WebSocketRequest websocket(request);
  FUZZ_CHECK(websocket.Host() == FirstField(request, "Host"));
  FUZZ_CHECK(websocket.Origin() == FirstField(request, "Origin"));
  FUZZ_CHECK(websocket.Protocol() == FirstField(request, "Sec-WebSocket-Protocol"));
  FUZZ_CHECK(websocket.Version() == FirstField(request, "Sec-WebSocket-Version"));
  const std::string_view key = FirstField(request, "Sec-WebSocket-Key");
  FUZZ_CHECK(websocket.Key() == (Base64DecodeLenient(key).size() == 16 ? key : std::string_view{}));

  const std::string_view protocol = FirstProtocol(websocket.Protocol());
  FUZZ_CHECK(protocol.find(',') == std::string_view::npos);
  FUZZ_CHECK(protocol == TrimmedReference(protocol));
  FUZZ_CHECK(websocket.Protocol().find(protocol) != std::string_view::npos);

  const std::string accept = AcceptValue(websocket.Key());
  FUZZ_CHECK(accept.size() == 28 && accept.back() == '=' && Base64DecodeLenient(accept).size() == 20);
  const std::string head = SwitchingProtocolsHead(accept, protocol, kDate);
  FUZZ_CHECK(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  FUZZ_CHECK(CheckLines(head) == (protocol.empty() ? 7u : 8u));
}

void CheckDocument(std::string_view target) {
  const std::string document = DocumentOf(target);
  FUZZ_CHECK(document.size() <= target.size());
  if (target.find_first_of("%?#") == std::string_view::npos && target.find("://") == std::string_view::npos)
    FUZZ_CHECK(document == target);
  // Every byte written as %XX, in either case of hex digit, comes back as it was.
  static constexpr char kHex[2][17] = {"0123456789ABCDEF", "0123456789abcdef"};
  std::string encoded = "/";
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    encoded += '%';
    encoded += kHex[i % 2][c >> 4];
    encoded += kHex[i % 2][c & 15];
  }
  FUZZ_CHECK(DocumentOf(encoded) == "/" + std::string(target));
}

void CheckPlainAnswer(int status) {
  const std::string head = PlainAnswer(status, kDate);
  FUZZ_CHECK(head.starts_with("HTTP/1.1 " + std::to_string(status) + " "));
  FUZZ_CHECK(head.find("\r\nConnection: close\r\n") != std::string::npos);
  FUZZ_CHECK(head.find("\r\nContent-Length: 0\r\n") != std::string::npos);
  FUZZ_CHECK(CheckLines(head) >= 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t hash = 0;
  for (const char c : bytes) hash = hash * 31 + static_cast<unsigned char>(c);
  const std::size_t cut = size ? hash % (size + 1) : 0;

  const Outcome whole = ReadHead(bytes, size, true);
  const Outcome split = ReadHead(bytes, cut, true);
  // A head the parser accepts is accepted however it arrives. A malformed one may be refused at
  // once when whole and only waited on when cut (the parser then looks for the blank line first):
  // either way it is never served.
  FUZZ_CHECK(whole.request.has_value() == split.request.has_value());
  FUZZ_CHECK(whole.status == split.status || !whole.request);
  FUZZ_CHECK(whole.used == split.used);
  if (!whole.status) {
    FUZZ_CHECK(size <= ServerLimits{}.max_head);  // an unfinished head is cut off at the limit
    return 0;
  }
  const int status = *whole.status;
  if (status != 101) CheckPlainAnswer(status);
  if (!whole.request) {
    FUZZ_CHECK(status == 400 || status == 431);
    return 0;
  }
  const http::request_header<>& request = *whole.request;
  FUZZ_CHECK(status == 101 || status == 200 || status == 302 || status == 404);
  const auto method = request.method();
  const bool served = method == http::verb::get || method == http::verb::head || method == http::verb::post;
  FUZZ_CHECK(served || status == 200);
  FUZZ_CHECK((status == 101) == (served && AsksForUpgrade(View(request[http::field::connection]))));
  // A refused origin changes a handshake into 403 and nothing else.
  const Outcome refused = ReadHead(bytes, size, false);
  FUZZ_CHECK(refused.status == (status == 101 ? 403 : status));

  CheckHandshake(request);
  CheckDocument(View(request.target()));
  // Base64 as the handshake uses it, on the bytes behind the head.
  const std::string_view rest = bytes.substr(whole.used);
  FUZZ_CHECK(Base64DecodeLenient(Base64Encode(rest)) == rest);
  return 0;
}
