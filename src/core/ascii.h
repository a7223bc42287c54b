#pragma once
// Text comparisons for names that are ASCII by definition (INI keys, command-line switches): a
// locale must never change which one is found.

#include <string_view>

namespace painel {

/// True when `a` and `b` differ at most in the case of ASCII letters.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace painel
