#pragma once
// SHA-1 (FIPS 180-4), for the one digest the WebSocket handshake needs. Its own rather than the
// TLS library's: the first use of that library's digests maps some 2 MiB of its code and tables.

#include <array>
#include <cstdint>
#include <string_view>

namespace painel {

std::array<std::uint8_t, 20> Sha1(std::string_view bytes);

}  // namespace painel
