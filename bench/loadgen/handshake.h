#pragma once

// The client's side of the WebSocket opening handshake. No I/O: the connections send what these
// functions write and hand over what they read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::size_t kMaxResponseHead = 16 * 1024;

/// Base64 of `n` bytes, with padding.
std::string Base64(const unsigned char* data, std::size_t n);

/// What a server must answer in Sec-WebSocket-Accept to the Sec-WebSocket-Key `key`.
std::string AcceptFor(const std::string& key);

/// What the client asks for in its upgrade request.
struct Upgrade {
  std::string_view host;         // the Host header is host:port
  std::uint16_t port = 0;
  std::string_view room;         // the path is /<room>; empty: /
  std::string_view key;          // Sec-WebSocket-Key
  std::string_view station_key;  // offered as the protocol chave.<station_key>; empty: no protocol
};

/// The request head, blank line included.
std::string UpgradeRequest(const Upgrade& upgrade);

/// Checks a response head (status line and headers, without the blank line) against the key the
/// request sent; throws Fatal when the server refused or answered wrongly.
void CheckUpgradeResponse(const std::string& head, const std::string& key);
