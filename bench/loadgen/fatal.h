#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

/// A failure that ends the run with status 2: a connection failed or the server broke the protocol.
class Fatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// `what` and the text of the current errno.
inline std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
