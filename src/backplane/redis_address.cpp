#include "backplane/redis_address.h"

#include <charconv>

#include "text/text.h"

namespace painel {
namespace {

constexpr std::string_view kScheme = "redis://";

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist before they are read: "p%40q" becomes "p@q", while a trailing "%4"
    // throws.
    if (text.size() - i < 3 || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0)
      throw RedisAddressError("bad percent-encoding in the user or password");
    out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
    i += 2;
  }
  return out;
}

/// Digits only, within [low, high].
template <typename Number>
bool ReadNumber(std::string_view text, Number low, Number high, Number& out) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  return !text.empty() && error == std::errc() && stop == end && out >= low && out <= high;
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

RedisAddress ParseRedisAddress(std::string_view url) {
  if (url.substr(0, kScheme.size()) != kScheme) {
    if (url.substr(0, 9) == "rediss://") throw RedisAddressError("TLS (rediss://) is not supported");
    throw RedisAddressError("it must start with redis://");
  }
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress address;

  // The password may hold any character, "/" included, once percent-decoded: the last "@" ends it.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    // The first colon splits, so later ones belong to the password: "u:a:b" gives user "u" and
    // password "a:b". Splitting comes before decoding, so a user may hold a colon as "%3A".
    const auto colon = userinfo.find(':');
    if (colon == std::string_view::npos)
      throw RedisAddressError("the part before \"@\" must be :password or user:password");
    address.user = PercentDecoded(userinfo.substr(0, colon));
    address.password = PercentDecoded(userinfo.substr(colon + 1));
    if (address.password.empty()) throw RedisAddressError("the password is empty");
    rest.remove_prefix(at + 1);
  }

  // Searched only after the user part is gone; a "/" in the password would otherwise start the
  // database.
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    // Nothing after the "/" keeps database 0.
    if (!db.empty() && !ReadNumber(db, 0LL, 1LL << 31, address.db))
      throw RedisAddressError("the database after \"/\" must be a number");
  }

  bool has_port = false;  // "host:" with nothing after the colon is a mistake, not the default
  std::string_view port;
  // The brackets keep the address's own colons apart from the port's: "[::1]:6380" gives host
  // "::1" and port 6380. They are not stored; HostAndPort adds them again.
  if (authority.substr(0, 1) == "[") {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw RedisAddressError("an IPv6 address lacks its \"]\"");
    address.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') throw RedisAddressError("unexpected text after \"]\"");
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
    if (address.host.empty() || address.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      throw RedisAddressError("the IPv6 address is not valid");
  } else {
    const auto colon = authority.find(':');
    address.host = authority.substr(0, colon);
    has_port = colon != std::string_view::npos;
    if (has_port) port = authority.substr(colon + 1);
    if (address.host.empty()) throw RedisAddressError("the host is missing");
    for (const char c : address.host)
      if (!IsHostCharacter(c)) throw RedisAddressError("the host holds a character a host name cannot");
  }
  // The port keeps the default from RedisAddress.
  if (!has_port) return address;
  if (!ReadNumber(port, std::uint16_t{1}, std::uint16_t{65535}, address.port))
    throw RedisAddressError("the port must be a number from 1 to 65535");
  return address;
}

std::string WithoutPassword(std::string_view url) {
  const auto scheme_end = url.find("://");
  const auto at = url.rfind('@');
  if (scheme_end == std::string_view::npos || at == std::string_view::npos || at < scheme_end) return std::string(url);
  const auto colon = url.find(':', scheme_end + 3);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

std::string HostAndPort(const RedisAddress& address) {
  // A colon can only come from a bracketed host, as ParseRedisAddress refuses it in other names.
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace painel
