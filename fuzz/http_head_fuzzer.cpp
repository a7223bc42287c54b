// The HTTP side on any bytes: the request head read by the connection's own receive path, the
// answer the server would give, and the handshake helpers on what the parser accepted. The input
// arrives whole and again in two reads cut at a point taken from its bytes: the answer is the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "check.h"
#include "websocket/connection.h"
#include "websocket/handshake.h"
#include "websocket/receive_path.h"

namespace {

using namespace painel;

constexpr std::string_view kDate = "Mon, 14 Dec 2026 12:00:00 GMT";

/// How reading a head ended: the answer's status (101 for the handshake), or nothing while the
/// head is still incomplete.
struct Outcome {
  std::optional<int> status;
  std::size_t used = 0;                                  // bytes of the head, when complete
  std::optional<http::request_header<>> request;         // when complete
};

/// Takes the head as a connection's receive path reports it; refuses everything behind it.
class HeadEvents final : public ReceiveEvents {
 public:
  explicit HeadEvents(Outcome& outcome) : outcome_(outcome) {}
  bool Reading() const override { return !outcome_.status; }
  bool OnRequestHead(const http::request_header<>& request) override {
    outcome_.request = request;
    outcome_.status = 0;
    return false;
  }
  void OnBadRequestHead(int status) override { outcome_.status = status; }
  void OnMessage(std::uint8_t, std::span<const std::uint8_t>) override { FUZZ_CHECK(false); }
  void OnPing(std::span<const std::uint8_t>) override { FUZZ_CHECK(false); }
  void OnCloseFrame(std::uint16_t) override { FUZZ_CHECK(false); }
  void OnViolation(std::uint16_t) override { FUZZ_CHECK(false); }

 private:
  Outcome& outcome_;
};

/// The connection's reading of the head, in two reads cut at `cut`, and the answer to it.
Outcome ReadHead(std::string_view bytes, std::size_t cut, bool origin_allowed) {
  const ReceiveLimits limits{ServerLimits{}.max_head, ServerLimits{}.max_message};
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  const std::span<std::uint8_t> all(copy);
  Outcome outcome;
  HeadEvents events(outcome);
  ReceivePath path;
  for (const std::span<std::uint8_t> read : {all.first(cut), all.subspan(cut)}) {
    if (read.empty() || !events.Reading()) continue;
    path.Receive(read, limits, events);
  }
  if (!outcome.request) return outcome;
  outcome.used = bytes.find("\r\n\r\n") + 4;
  outcome.status = AnswerStatus(*outcome.request, [&](std::string_view) { return origin_allowed; });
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
  // The answer never depends on how the head was cut into reads.
  FUZZ_CHECK(whole.request.has_value() == split.request.has_value());
  FUZZ_CHECK(whole.status == split.status);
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
