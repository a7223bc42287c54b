/*
 * Turns an Upgrade into the text of an HTTP/1.1 GET and judges the response head that comes back.
 * UpgradeRequest and CheckUpgradeResponse must be given the same key, because the check recomputes
 * the expected accept value through AcceptFor, which hashes with OpenSSL and encodes with Base64.
 * Nothing is remembered between calls, and a refusal or a mismatch leaves as Fatal.
 */
#include "handshake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "fatal.h"

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Searched for in a lower-cased head, so it must stay lower case. The leading line break ties the
// match to the start of a header line.
constexpr std::string_view kAcceptHeader = "\r\nsec-websocket-accept:";

}  // namespace

std::string Base64(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    // Bytes past the end count as zero and their digits become '='. The single byte 0x4D gives
    // "TQ==".
    const std::uint32_t b = (std::uint32_t{data[i]} << 16) | (i + 1 < n ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < n ? std::uint32_t{data[i + 2]} : 0);
    out += kDigits[(b >> 18) & 63];
    out += kDigits[(b >> 12) & 63];
    out += i + 1 < n ? kDigits[(b >> 6) & 63] : '=';
    out += i + 2 < n ? kDigits[b & 63] : '=';
  }
  return out;
}

std::string AcceptFor(const std::string& key) {
  const std::string input = key + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1)
    throw Fatal("SHA-1 unavailable");
  return Base64(digest, length);
}

std::string UpgradeRequest(const Upgrade& upgrade) {
  std::string request = "GET /";
  request.append(upgrade.room);
  request += " HTTP/1.1\r\nHost: ";
  request.append(upgrade.host);
  request += ":" + std::to_string(upgrade.port) + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  request.append(upgrade.key);
  if (!upgrade.station_key.empty()) {
    request += "\r\nSec-WebSocket-Protocol: nimbra-painel, chave.";
    request.append(upgrade.station_key);
  }
  request += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return request;
}

void CheckUpgradeResponse(const std::string& head, const std::string& key) {
  if (head.rfind("HTTP/1.1 101", 0) != 0) throw Fatal("handshake refused: " + head.substr(0, head.find("\r\n")));
  std::string lower = head;
  // Lower-casing keeps the length, so offsets found in the copy hold in head. The value is cut
  // from head because Base64 is case-sensitive.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const auto at = lower.find(kAcceptHeader);
  if (at == std::string::npos) throw Fatal("handshake response without Sec-WebSocket-Accept");
  auto value_begin = at + kAcceptHeader.size();
  // If this header comes last, with no line break after it, value_end is npos and substr takes the
  // rest of the head.
  const auto value_end = head.find("\r\n", value_begin);
  while (value_begin < value_end && (head[value_begin] == ' ' || head[value_begin] == '\t')) ++value_begin;
  std::string value = head.substr(value_begin, value_end - value_begin);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value != AcceptFor(key)) throw Fatal("handshake response with a wrong Sec-WebSocket-Accept");
}
