#pragma once
// The rule for a room's name, shared by the core's admission, the key file and the backplane's
// envelopes: here, below all of them, so that the backplane need not reach up into the core.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace painel {

inline constexpr std::size_t kMaxRoomNameLength = 64;

/// A character a room's name may hold: A-Z, a-z, 0-9, ".", "_" and "-". A station's name too.
constexpr bool IsRoomNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

/// A room's name: 1 to 64 of those characters.
inline bool IsRoomName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxRoomNameLength &&
         std::all_of(name.begin(), name.end(), IsRoomNameCharacter);
}

}  // namespace painel
