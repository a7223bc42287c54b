#include "core/metrics.h"

#include <cstdio>

#include "core/config.h"
#include "text/text.h"

namespace painel {
namespace {

[[noreturn]] void RefuseEntry(std::string_view key, std::string_view list, std::string_view entry) {
  throw ConfigError("PAINEL.INI: \"" + std::string(key) + "\" must list IPv4 or IPv6 addresses or networks "
                    "(address/prefix), not '" + std::string(entry) + "' in '" + std::string(list) + "'");
}

/// An IPv4 address written in full: four dotted numbers. Windows' own conversion also takes the
/// old short forms ("1.2.3", "10.1"), which the same INI must refuse on every system.
bool FourDottedNumbers(std::string_view address) {
  std::size_t dots = 0;
  for (const char c : address) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

/// `entry` as a network; a bare address is a network of that one address.
void AddEntry(std::string_view key, std::string_view list, std::string_view entry, std::vector<asio::ip::network_v4>& v4,
              std::vector<asio::ip::network_v6>& v6) {
  const std::string text(entry);
  if (text.find(':') == std::string::npos && !FourDottedNumbers(text.substr(0, text.find('/'))))
    RefuseEntry(key, list, entry);
  boost::system::error_code ec;
  if (text.find('/') == std::string::npos) {
    const auto address = asio::ip::make_address(text, ec);
    if (ec) RefuseEntry(key, list, entry);
    // The full prefix length keeps all bits under the mask in Allows, so the entry matches this
    // one address.
    if (address.is_v4()) v4.emplace_back(address.to_v4(), 32);
    else v6.emplace_back(address.to_v6(), 128);
    return;
  }
  if (text.find(':') == std::string::npos) {
    const auto network = asio::ip::make_network_v4(text, ec);
    if (ec) RefuseEntry(key, list, entry);
    v4.push_back(network.canonical());
  } else {
    const auto network = asio::ip::make_network_v6(text, ec);
    if (ec) RefuseEntry(key, list, entry);
    v6.push_back(network.canonical());
  }
}

// Must come once per metric, before its values. `help` is written as it is, so it must not contain
// a line feed.
void Metric(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` comes ready made, its values already quoted and escaped: `state="http"` and 3 give
// `name{state="http"} 3`. Without labels the braces are left out.
void Value(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

/// A metric with one value and no labels.
void Single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::uint64_t value) {
  Metric(out, name, type, help);
  Value(out, name, "", value);
}

}  // namespace

AllowedNetworks AllowedNetworks::Parse(std::string_view list, std::string_view key) {
  AllowedNetworks allowed;
  for (const std::string_view item : CommaItems(list)) {
    const std::string_view entry = Trim(item);  // blanks around an entry, and empty entries, are ignored
    if (!entry.empty()) AddEntry(key, list, entry, allowed.v4_, allowed.v6_);
  }
  return allowed;
}

bool AllowedNetworks::Allows(std::string_view peer_ip) const {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(peer_ip), ec);
  if (ec) return false;
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    for (const auto& network : v4_)
      if (asio::ip::network_v4(v4, network.prefix_length()).canonical() == network) return true;
    return false;
  }
  const auto v6 = address.to_v6();
  for (const auto& network : v6_)
    if (asio::ip::network_v6(v6, network.prefix_length()).canonical() == network) return true;
  return false;
}

std::string LabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the original characters, so the backslashes added here are not escaped again:
  // a"b becomes a\"b.
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string FormatMetrics(const MetricsSample& s) {
  std::string out;
  out.reserve(2048);
  Metric(out, "nimbra_painel_connections", "gauge", "Connections open now, by whether they are upgraded to WebSocket.");
  Value(out, "nimbra_painel_connections", "state=\"websocket\"", s.upgraded);
  Value(out, "nimbra_painel_connections", "state=\"http\"", s.plain);
  Single(out, "nimbra_painel_connections_accepted_total", "counter", "Connections accepted since start.", s.accepted);
  Single(out, "nimbra_painel_messages_relayed_total", "counter", "Text messages relayed since start.", s.relayed);
  Single(out, "nimbra_painel_deliveries_total", "counter", "Relayed messages handed to a client, one per client per message.", s.deliveries);
  Single(out, "nimbra_painel_received_bytes_total", "counter", "Bytes read from clients, HTTP heads and frames.", s.received_bytes);
  Single(out, "nimbra_painel_relayed_bytes_total", "counter", "Bytes of relayed frames handed to clients.", s.sent_bytes);
  Single(out, "nimbra_painel_dropped_clients_total", "counter", "Clients dropped because they did not read (queue over MaxFila) or a send failed.", s.dropped);
  Metric(out, "nimbra_painel_closes_total", "counter", "Close frames the server sent, by status code (other: any code not listed).");
  for (const auto& [code, count] : s.closes)
    Value(out, "nimbra_painel_closes_total", code ? "code=\"" + std::to_string(code) + "\"" : "code=\"other\"", count);
  Metric(out, "nimbra_painel_refused_upgrades_total", "counter",
         "WebSocket upgrades refused, by reason: origin, key, no_key (403), room_name (400), no_room (404), rooms_full (503).");
  for (const auto& [reason, count] : s.refused)
    Value(out, "nimbra_painel_refused_upgrades_total", "reason=\"" + reason + "\"", count);
  Single(out, "nimbra_painel_log_lines_dropped_total", "counter", "Oldest log lines let go to keep the log within MaxLog and MaxLogBytes.", s.log_lines_dropped);
  if (s.backplane_up) {
    Single(out, "nimbra_painel_backplane_up", "gauge",
           "1 while the Redis backplane is connected and messages go through it, 0 while each server relays alone.",
           *s.backplane_up ? 1 : 0);
    Single(out, "nimbra_painel_backplane_reconnects_total", "counter",
           "Times the Redis backplane came back after it was lost.", s.backplane_reconnects);
    Single(out, "nimbra_painel_backplane_refused_total", "counter",
           "Entries of the Redis stream not relayed: not a server's envelope, over MaxMensagem, a forged server id, or a room's while rooms are off.",
           s.backplane_refused);
    Single(out, "nimbra_painel_backplane_overflows_total", "counter",
           "Calls relayed on this server only: the calls kept for Redis had passed their bound.",
           s.backplane_overflows);
  }
  if (s.rooms) {
    Single(out, "nimbra_painel_rooms", "gauge", "Rooms that exist now: with clients, or empty and keeping messages for those who join.",
           s.rooms->size());
    Metric(out, "nimbra_painel_room_clients", "gauge", "Upgraded clients now, by room (\"\": the room without a name).");
    for (const RoomMetrics& room : *s.rooms)
      Value(out, "nimbra_painel_room_clients", "room=\"" + LabelValue(room.name) + "\"", room.clients);
    Metric(out, "nimbra_painel_room_messages_total", "counter", "Text messages relayed to a room since it was opened.");
    for (const RoomMetrics& room : *s.rooms)
      Value(out, "nimbra_painel_room_messages_total", "room=\"" + LabelValue(room.name) + "\"", room.messages);
    Metric(out, "nimbra_painel_room_relayed_bytes_total", "counter",
           "Bytes of relayed frames handed to a room's clients since it was opened, replays included.");
    for (const RoomMetrics& room : *s.rooms)
      Value(out, "nimbra_painel_room_relayed_bytes_total", "room=\"" + LabelValue(room.name) + "\"", room.bytes);
    Metric(out, "nimbra_painel_room_connections_total", "counter", "Clients that entered a room since it was opened.");
    for (const RoomMetrics& room : *s.rooms)
      Value(out, "nimbra_painel_room_connections_total", "room=\"" + LabelValue(room.name) + "\"", room.connections);
  }
  Metric(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
  char start[32];
  std::snprintf(start, sizeof start, "%.3f", s.start_time_seconds);
  out.append("process_start_time_seconds ").append(start).append("\n");
  Metric(out, "nimbra_painel_build_info", "gauge", "Always 1; the version of the running server as a label.");
  Value(out, "nimbra_painel_build_info", "version=\"" + s.version + "\"", 1);
  return out;
}

}  // namespace painel
