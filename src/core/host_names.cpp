/*
 * Decides whether the host named in a request is one this server answers under. Parse builds the
 * list from the operator's setting and the two names passed beside it; Allows takes brackets or a
 * port off the request's value and looks the rest up. Both put names through the same check and
 * the same lower-case form, so a plain equality search is enough. Addresses and localhost pass
 * without being listed.
 */
#include "core/host_names.h"

#include <algorithm>

#include "core/config.h"
#include "text/text.h"
#include "websocket/asio.h"

namespace painel {
namespace {

bool IsHostNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Folds ASCII letters only and drops a single final dot: "Painel.Local." becomes "painel.local".
std::string Canonical(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

bool IsHostName(std::string_view name) {
  return !name.empty() && name.size() <= 253 && name.front() != '.' && name.front() != '-' &&
         std::all_of(name.begin(), name.end(), IsHostNameChar);
}

bool IsAddress(std::string_view text) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(text), ec);
  return !ec;
}

}  // namespace

HostNames HostNames::Parse(std::string_view list, std::string_view machine, std::string_view configured) {
  HostNames names;
  for (const std::string_view item : CommaItems(list)) {
    const std::string_view entry = Trim(item);  // blanks around a name, and empty items, are ignored
    if (entry.empty()) continue;
    if (!IsHostName(entry))
      throw ConfigError("PAINEL.INI: \"Nomes\" must list host names (letters, digits, '.' and '-'), not '" +
                        OneLine(entry) + "' in '" + OneLine(list) + "'");
    names.names_.push_back(Canonical(entry));
  }
  // One of these that is no host name, such as an empty one, is skipped; only a bad list entry
  // throws.
  for (const std::string_view own : {machine, configured})
    if (IsHostName(own)) names.names_.push_back(Canonical(own));
  return names;
}

bool HostNames::Allows(std::string_view host) const {
  host = Trim(host);
  if (host.empty()) return true;
  if (host.front() == '[') {  // an IPv6 address, with or without a port
    const auto close = host.find(']');
    return close != std::string_view::npos && IsAddress(host.substr(1, close - 1)) &&
           (close + 1 == host.size() || host[close + 1] == ':');
  }
  // An IPv6 address without brackets is refused here: in "::1" the text after the first colon is
  // ":1", not all digits.
  const auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    host = host.substr(0, colon);
  }
  if (!IsHostName(host)) return false;
  if (IsAddress(host)) return true;
  const std::string name = Canonical(host);
  // The dot in the suffix keeps "notlocalhost" from matching.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

}  // namespace painel
