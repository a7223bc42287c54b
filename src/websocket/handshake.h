#pragma once
// The HTTP side of the server: the upgrade request's headers, the accept value, and the fixed
// answers. Pure functions over text; no sockets.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "websocket/asio.h"
#include "websocket/frame.h"

#include <boost/beast/http.hpp>

namespace painel {

namespace http = boost::beast::http;

/// A failure of the WebSocket layer; what() is the text shown to the operator.
class WebSocketException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The headers of an upgrade request that the handshake uses. A header is looked up without
/// regard to case, its first occurrence taken and trimmed; a missing one reads as "". Read while the
/// handshake is answered and not kept; the five values share one string.
class WebSocketRequest {
 public:
  explicit WebSocketRequest(const http::fields& headers);

  std::string_view Host() const { return Field(kHost); }
  std::string_view Origin() const { return Field(kOrigin); }
  /// The whole "Sec-WebSocket-Protocol" list as the client sent it.
  std::string_view Protocol() const { return Field(kProtocol); }
  std::string_view Version() const { return Field(kVersion); }
  /// The "Sec-WebSocket-Key" when it decodes to 16 bytes, otherwise "".
  std::string_view Key() const { return Field(kKey); }

 private:
  enum FieldIndex { kHost, kOrigin, kKey, kProtocol, kVersion, kFieldCount };
  std::string_view Field(FieldIndex i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(values_).substr(begin, ends_[i] - begin);
  }

  std::string values_;                // host, origin, key, protocol and version, one after another
  std::uint32_t ends_[kFieldCount];   // where each ends in values_
};

/// Standard Base64 with "=" padding and no line breaks.
std::string Base64Encode(std::string_view bytes);
/// Lenient Base64: skips characters outside the alphabet, ignores an incomplete final group,
/// never fails.
std::string Base64DecodeLenient(std::string_view text);

/// "Sec-WebSocket-Accept" for a key: Base64 of SHA-1 of the trimmed key and the RFC 6455 GUID.
std::string AcceptValue(std::string_view key);

/// The first protocol of a comma-separated "Sec-WebSocket-Protocol" list, trimmed.
std::string_view FirstProtocol(std::string_view list);

/// `text` with each %XX decoded; a "%" without two hexadecimal digits stays as it is.
std::string PercentDecoded(std::string_view text);

/// True when a "Connection" value asks for the upgrade (case-sensitive, as clients send it).
bool AsksForUpgrade(std::string_view connection);

/// The decoded path of a request target: no query, no scheme and host, %XX decoded.
std::string DocumentOf(std::string_view target);

/// What the server answers a complete request head: 101 when it asks for the upgrade from an
/// origin `origin_allowed` accepts (the handshake follows), otherwise the status of a fixed answer:
/// 200 for "/" and for methods other than GET, HEAD and POST, 302 for an empty path, 403 for a
/// refused origin, 404 for any other document.
int AnswerStatus(const http::request_header<>& request,
                 const std::function<bool(std::string_view origin)>& origin_allowed);

/// RFC 1123 date in GMT with English names, as HTTP's "Date" header wants it.
std::string HttpDate(std::chrono::system_clock::time_point when);

/// The 101 head, one string for one write. `protocol` empty leaves its line out.
std::string SwitchingProtocolsHead(std::string_view accept, std::string_view protocol,
                                   std::string_view date);

/// A fixed empty answer that closes the connection: 200 (for "/"; text/html, UTF-8), 302 (to "/"),
/// and the error answers 400, 403, 404 and 431.
std::string PlainAnswer(int status, std::string_view date);
/// The head of an answer with a body of `content_length` bytes; `content_type` empty leaves its
/// line out. `more_headers`: further header lines, each ending in CR LF, written last. A 304 gets
/// no Content-Length.
std::string PlainAnswer(int status, std::string_view date, std::string_view content_type,
                        std::size_t content_length, std::string_view more_headers = {});

}  // namespace painel
