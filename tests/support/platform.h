#pragma once
// The few things tests need that each platform spells its own way.

#include <chrono>
#include <filesystem>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace painel::testing {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

/// Waits until `native_socket` has something to read (bytes, or the peer's end) or `timeout` has
/// passed; false when it has passed.
inline bool WaitReadable(auto native_socket, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  WSAPOLLFD watched{native_socket, POLLRDNORM, 0};
  return WSAPoll(&watched, 1, static_cast<INT>(timeout.count())) > 0;
#else
  pollfd watched{native_socket, POLLIN, 0};
  return ::poll(&watched, 1, static_cast<int>(timeout.count())) > 0;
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
