#pragma once
// Where the backplane's Redis is: the "Redis" setting, redis[s]://[[user]:password@]host[:port][/db],
// or behind Sentinel, redis-sentinel://[[user]:password@]host[:port][,host[:port]...]/master[/db].

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace painel {

struct RedisAddress {
  std::string host;           // a name, an IPv4 address, or an IPv6 address without brackets
  std::uint16_t port = 6379;  // Redis's own port when the URL names none
  std::string user;           // empty: AUTH with the password alone (the default user)
  std::string password;       // empty: no AUTH
  long long db = 0;           // SELECTed: the stream is a key of that database
  /// Sentinel: whom to ask for the master named `master` (port 26379 when the URL names none);
  /// `host` and `port` are then the master's as the sentinels last said. Empty: `host` is Redis.
  struct Sentinel {
    std::string host;
    std::uint16_t port = 26379;
  };
  std::vector<Sentinel> sentinels;
  std::string master;
  bool tls = false;     // rediss://: TLS, Redis's certificate verified against its host name
  std::string ca_file;  // PEM of the authorities trusted for it ("RedisCA"); empty: the system's
};

/// A URL that is not of the form above; the text says what is wrong with it.
class RedisAddressError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Reads a redis:// or redis-sentinel:// URL. User and password may be percent-encoded (a password
/// holding "@" or ":"); they are the master's, the sentinels are asked without. No I/O: hosts are
/// resolved when the backplane connects.
RedisAddress ParseRedisAddress(std::string_view url);

/// The URL with its password replaced by "***", for messages and logs.
std::string WithoutPassword(std::string_view url);

/// "host:port" ("[::1]:6379" for IPv6), as the log names the backplane.
std::string HostAndPort(const RedisAddress& address);
std::string HostAndPort(std::string_view host, std::uint16_t port);

}  // namespace painel
