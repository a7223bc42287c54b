#pragma once
// The rule for a room's name, shared by the upgrade, the key file and the backplane's envelopes.

#include <algorithm>
#include <string_view>

namespace painel {

inline constexpr std::size_t kMaxRoomNameLength = 64;

/// A room's name: 1 to 64 of A-Z, a-z, 0-9, ".", "_" and "-".
inline bool IsRoomName(std::string_view name) {
  if (name.empty() || name.size() > kMaxRoomNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace painel
