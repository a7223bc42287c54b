/*
 * Tells whether the first argument asks for the window, comparing it with "gui" in any letter
 * case.
 */
#include "ui/run_window.h"

#include <algorithm>
#include <cctype>

namespace painel {

bool IsWindowMode(std::string_view first_argument) {
  constexpr std::string_view kWindow = "gui";
  // Both ends are given, so lengths must match too: "GUI" passes, "gu" and "guix" do not.
  return std::equal(first_argument.begin(), first_argument.end(), kWindow.begin(), kWindow.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace painel
