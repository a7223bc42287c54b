/*
 * Turns the headers of an upgrade request into the text of the server's reply, without touching a
 * socket. AnswerStatus picks the status from method, Connection, origin and path; a 101 is written
 * by SwitchingProtocolsHead, other statuses by PlainAnswer. For a 101, WebSocketRequest gathers
 * the header values, AcceptValue turns the client's key into the proof the client checks, and
 * FirstProtocol can cut one name from the offered list. The functions share no mutable state, so
 * their only order is that of the data: key before accept value, date before head.
 */
#include "websocket/handshake.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "text/text.h"
#include "websocket/sha1.h"

namespace painel {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The result is a view into `headers`, not a copy, so it must not outlive them.
std::string_view Header(const http::fields& headers, std::string_view name) {
  const auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return {};
  const auto value = it->value();
  return Trim(std::string_view(value.data(), value.size()));
}

// A status without its own case reads "Internal Server Error", so a new status needs a line here
// as well.
std::string_view ReasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Moved Temporarily";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

}  // namespace

std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test comes first, so a "%" near the end never reads past the text. Decoded output
    // is not scanned again: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

WebSocketRequest::WebSocketRequest(const http::fields& headers) {
  std::string_view key = Header(headers, "Sec-WebSocket-Key");
  // Sixteen bytes arrive as 22 characters and "==": five full groups give 15 bytes, the two
  // characters left give the last. A key of another length is stored as empty, just like a missing
  // one.
  if (Base64DecodeLenient(key).size() != 16) key = {};
  // The order must match FieldIndex, since Field() finds a value by its position alone.
  const std::string_view fields[kFieldCount] = {
      Header(headers, "Host"), Header(headers, "Origin"), key,
      Header(headers, "Sec-WebSocket-Protocol"), Header(headers, "Sec-WebSocket-Version")};
  std::size_t size = 0;
  for (const auto field : fields) size += field.size();
  values_.reserve(size);
  for (int i = 0; i < kFieldCount; ++i) {
    values_.append(fields[i]);
    // Ends are offsets, not pointers, so they stay right when the object is copied or moved. Host
    // "a.b", no origin and a 24-character key give 3, 3, 27; the equal pair makes the origin read
    // as "".
    ends_[i] = static_cast<std::uint32_t>(values_.size());
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four: 20 bytes give 22 / 3 * 4 = 28 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned casts, a byte above 127 could be negative as a char and spoil the bits
    // of its neighbours.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=". "M" is 0x4D0000 here,
  // whose top two sextets, 19 and 16, make "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64DecodeLenient(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto pos = kBase64Alphabet.find(c);
    if (pos == std::string_view::npos) continue;  // padding, blanks and stray characters
    bits = (bits << 6) | static_cast<unsigned>(pos);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  // A final group of two or three characters still carries one or two whole bytes.
  if (count == 2) out += static_cast<char>(bits >> 4);
  // Three characters carry 18 bits: two bytes, and two low bits that are dropped. A single
  // leftover character has only six bits and adds nothing.
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

std::string AcceptValue(std::string_view key) {
  std::string text(Trim(key));
  text += kWebSocketGuid;
  // The raw 20 digest bytes are encoded, not their hexadecimal form, which makes the value 28
  // characters long.
  const auto digest = Sha1(text);
  return Base64Encode({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string_view FirstProtocol(std::string_view list) {
  // Without a comma, find gives npos and substr keeps the whole list.
  return Trim(list.substr(0, list.find(',')));
}

bool AsksForUpgrade(std::string_view connection) {
  // A substring search, because the value may be a list such as "keep-alive, Upgrade".
  return connection.find("Upgrade") != std::string_view::npos;
}

std::string DocumentOf(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
    const auto path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view{} : target.substr(path);
  }
  return PercentDecoded(target);
}

int AnswerStatus(const http::request_header<>& request,
                 const std::function<bool(std::string_view origin)>& origin_allowed) {
  const auto method = request.method();
  // Tested before the upgrade, so a PUT that asks for one still gets 200.
  if (method != http::verb::get && method != http::verb::head && method != http::verb::post)
    return 200;
  const auto connection = request[http::field::connection];
  if (AsksForUpgrade({connection.data(), connection.size()})) {
    const auto origin = request[http::field::origin];
    return origin_allowed({origin.data(), origin.size()}) ? 101 : 403;
  }
  const auto target = request.target();
  const std::string document = DocumentOf({target.data(), target.size()});
  return document.empty() ? 302 : document == "/" ? 200 : 404;
}

std::string HttpDate(std::chrono::system_clock::time_point when) {
  // Own name tables keep the names English whatever the process locale; they are indexed by
  // tm_wday (Sunday is 0) and tm_mon (January is 0).
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

std::string SwitchingProtocolsHead(std::string_view accept, std::string_view protocol,
                                   std::string_view date) {
  std::string head;
  // Enough for the head without a protocol line, about 185 bytes; a protocol may make the string
  // grow.
  head.reserve(200);
  head += "HTTP/1.1 101 Switching Protocols\r\n";
  head += "Connection: Upgrade\r\n";
  head += "Content-Length: 0\r\n";
  head.append("Date: ").append(date).append("\r\n");
  head += "Upgrade: websocket\r\n";
  head.append("Sec-WebSocket-Accept: ").append(accept).append("\r\n");
  if (!protocol.empty()) head.append("Sec-WebSocket-Protocol: ").append(protocol).append("\r\n");
  head += "\r\n";
  return head;
}

std::string PlainAnswer(int status, std::string_view date) {
  return PlainAnswer(status, date, status == 200 ? "text/html; charset=UTF-8" : "", 0);
}

std::string PlainAnswer(int status, std::string_view date, std::string_view content_type,
                        std::size_t content_length, std::string_view more_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head.append(ReasonOf(status)).append("\r\n");
  head += "Connection: close\r\n";
  if (!content_type.empty()) head.append("Content-Type: ").append(content_type).append("\r\n");
  // A 304 has no body of its own: a length there would be taken for the cached copy's.
  if (status != 304) head.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n");
  head.append("Date: ").append(date).append("\r\n");
  // The target "/" is itself answered with 200, so the redirect ends after one step.
  if (status == 302) head += "Location: /\r\n";
  head += more_headers;
  head += "\r\n";
  return head;
}

}  // namespace painel
