#pragma once
// The few things tests need that each platform spells its own way.

#include <chrono>
#include <filesystem>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace painel::testing {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

/// Makes a blocking read on `socket` fail after `timeout` instead of waiting forever, so that a
/// server that never answers fails the test rather than hanging it.
inline void SetReceiveTimeout(auto native_socket, std::chrono::seconds timeout) {
#ifdef _WIN32
  const DWORD ms = static_cast<DWORD>(timeout.count() * 1000);
  setsockopt(native_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  setsockopt(native_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

/// The running test program's own file.
inline std::filesystem::path ThisExecutable() {
#ifdef _WIN32
  wchar_t path[MAX_PATH];
  return std::filesystem::path(std::wstring(path, GetModuleFileNameW(nullptr, path, MAX_PATH)));
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

}  // namespace painel::testing
