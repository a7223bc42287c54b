#pragma once
// The names this server answers its operator's view and its metrics under. A page of any web site
// can point a name of its own at the server's address (DNS rebinding) and read what the browser
// then fetches from it; the browser still names the page's host in "Host", which this refuses.

#include <string>
#include <string_view>
#include <vector>

namespace painel {

class HostNames {
 public:
  /// The names of the setting "Nomes" (comma-separated host names) besides the machine's own
  /// (`machine`, as the system reports it; "" none) and `configured` ("Servidor"). Throws
  /// ConfigError naming "Nomes" and the entry that is no host name.
  static HostNames Parse(std::string_view list, std::string_view machine, std::string_view configured);

  /// True when a request with this "Host" value comes from a page of the server itself: the value
  /// is an IPv4 or IPv6 address (no rebinding page can use one), "localhost" or a name under it,
  /// or one of the server's names, in any case, with or without a port and a final dot. An empty
  /// value (no "Host" header: no browser) is allowed.
  bool Allows(std::string_view host) const;

 private:
  std::vector<std::string> names_;  // lower case, no final dot
};

}  // namespace painel
