/*
 * Takes a Redis URL apart from the outside in: the scheme, the user and password up to the last
 * "@", the path from the first "/", and last the host and port or the list of sentinels. The first
 * piece that breaks its form throws, with a fixed text that never quotes the URL, so a password
 * cannot show in it. The remaining functions build the texts for messages and logs.
 */
#include "backplane/redis_address.h"

#include <charconv>

#include "text/text.h"

namespace painel {
namespace {

constexpr std::string_view kScheme = "redis://";
constexpr std::string_view kSentinelScheme = "redis-sentinel://";
constexpr std::string_view kTlsScheme = "rediss://";

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The length is tested first, so that a "%" near the end, as in "ab%4", is refused before
    // anything past the text is read.
    if (text.size() - i < 3 || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0)
      throw RedisAddressError("bad percent-encoding in the user or password");
    out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
    // Steps over both digits, so decoding happens once: "%2540" gives "%40", not "@".
    i += 2;
  }
  return out;
}

/// Digits only, within [low, high].
template <typename Number>
bool ReadNumber(std::string_view text, Number low, Number high, Number& out) {
  const char* end = text.data() + text.size();
  // `stop` must reach the end, which refuses "6379x"; a number too large for the type sets
  // `error`. One that fits but is out of range, such as port 0, is already in `out` when this
  // returns false, so callers must not go on with it.
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  return !text.empty() && error == std::errc() && stop == end && out >= low && out <= high;
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

/// "host[:port]" or "[v6][:port]" into `host` and `port` (left as it is when none is named).
void ReadAuthority(std::string_view authority, std::string& host, std::uint16_t& port) {
  bool has_port = false;  // "host:" with nothing after the colon is a mistake, not the default
  std::string_view port_text;
  if (authority.substr(0, 1) == "[") {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw RedisAddressError("an IPv6 address lacks its \"]\"");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') throw RedisAddressError("unexpected text after \"]\"");
    has_port = !after.empty();
    if (has_port) port_text = after.substr(1);
    // Screens the characters only, not the address's form; a zone such as "%eth0" is refused.
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      throw RedisAddressError("the IPv6 address is not valid");
  } else {
    // An IPv6 address without brackets fails here: "fe80::1" splits into host "fe80" and port
    // ":1", which is no number.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    has_port = colon != std::string_view::npos;
    if (has_port) port_text = authority.substr(colon + 1);
    if (host.empty()) throw RedisAddressError("the host is missing");
    for (const char c : host)
      if (!IsHostCharacter(c)) throw RedisAddressError("the host holds a character a host name cannot");
  }
  if (has_port && !ReadNumber(port_text, std::uint16_t{1}, std::uint16_t{65535}, port))
    throw RedisAddressError("the port must be a number from 1 to 65535");
}

}  // namespace

RedisAddress ParseRedisAddress(std::string_view url) {
  // The three schemes differ at their sixth character, so at most one matches and the order of the
  // tests does not matter.
  const bool sentinel = url.substr(0, kSentinelScheme.size()) == kSentinelScheme;
  const bool tls = url.substr(0, kTlsScheme.size()) == kTlsScheme;
  if (!sentinel && !tls && url.substr(0, kScheme.size()) != kScheme)
    throw RedisAddressError("it must start with redis://, rediss:// or redis-sentinel://");
  std::string_view rest = url.substr(sentinel ? kSentinelScheme.size() : tls ? kTlsScheme.size() : kScheme.size());
  RedisAddress address;
  address.tls = tls;

  // The password may hold any character, "/" included, once percent-decoded: the last "@" ends it.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    // Split at the first colon and before decoding: "a:b:c@" is user "a" with password "b:c",
    // while a colon in the user must be written "%3A".
    const auto colon = userinfo.find(':');
    if (colon == std::string_view::npos)
      throw RedisAddressError("the part before \"@\" must be :password or user:password");
    address.user = PercentDecoded(userinfo.substr(0, colon));
    address.password = PercentDecoded(userinfo.substr(colon + 1));
    // An empty password means no AUTH to the backplane, so "user:@" would silently drop the user.
    if (address.password.empty()) throw RedisAddressError("the password is empty");
    rest.remove_prefix(at + 1);
  }

  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (sentinel) {
    // The master's name, then the database.
    const auto next = path.find('/');
    // For "a,b/m/2" the master is "m" and "2" is left as the database; without a second "/" the
    // path ends up empty.
    address.master = path.substr(0, next);
    path = next == std::string_view::npos ? std::string_view() : path.substr(next + 1);
    if (address.master.empty()) throw RedisAddressError("the master's name after \"/\" is missing");
    for (const char c : address.master)
      if (!IsHostCharacter(c)) throw RedisAddressError("the master's name holds a character Sentinel's names cannot");
  }
  if (!path.empty() && !ReadNumber(path, 0LL, 1LL << 31, address.db))
    throw RedisAddressError("the database after \"/\" must be a number");

  if (!sentinel) {
    ReadAuthority(authority, address.host, address.port);
    return address;
  }
  // Every item is a sentinel, as written: no blanks are trimmed, and an empty one is an error.
  for (const std::string_view item : CommaItems(authority)) {
    // Each item starts from the sentinel's default port: "a,b:5000" gives ports 26379 and 5000.
    RedisAddress::Sentinel one;
    ReadAuthority(item, one.host, one.port);
    address.sentinels.push_back(std::move(one));
  }
  return address;
}

std::string WithoutPassword(std::string_view url) {
  const auto scheme_end = url.find("://");
  const auto at = url.rfind('@');
  if (scheme_end == std::string_view::npos || at == std::string_view::npos || at < scheme_end) return std::string(url);
  // Starting after "://" keeps the scheme's own colon from being taken for the one before the
  // password.
  const auto colon = url.find(':', scheme_end + 3);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

std::string HostAndPort(std::string_view host, std::uint16_t port) {
  // ReadAuthority lets a colon into a host only from within brackets, so a colon here marks an
  // IPv6 address, whose brackets are put back.
  const bool ipv6 = host.find(':') != std::string_view::npos;
  return (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::string HostAndPort(const RedisAddress& address) { return HostAndPort(address.host, address.port); }

}  // namespace painel
