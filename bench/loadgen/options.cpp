/*
 * Turns the command line into the Options value that the rest of the run reads. ParseOptions first
 * walks the arguments once, converting each value through Number, StationKey or RoomName, and only
 * then checks how the values fit together, so options may come in any order and the last of a
 * repeated one wins. A failed check goes to Usage, which does not return, so the code after it can
 * rely on the check having passed.
 */
#include "options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char* kUsage = R"(usage: loadgen --port P [options]
  --host A              loopback address of the server (127.0.0.1)
  --second-port P2      a second server (several servers behind one Redis): the second half of
                        the clients connect to P2, and the senders are spread over both halves
  --clients C           connections to open (100)
  --senders S           clients that send (1)
  --messages M          messages per sender (1000)
  --window W            messages in flight, all senders together (100); a message is in
                        flight from its sending until every client has received it
  --rate R              send R messages per second, all senders together, instead of a window
  --size B              bytes per message text (100)
  --idle                only open the connections and report the server's memory per connection:
                        what the last nine tenths added, each (the first tenth pays the
                        server's one-off costs), and the average over all of them
  --storm               a reconnect storm: every client connects at once (--connect-parallel is
                        ignored), as panels do when their server comes back; reports the time
                        until every one is upgraded, and the server's CPU time meanwhile
  --server-pid PID      read the server's memory and CPU time from /proc/PID
  --timeout T           give up after T seconds (120)
  --connect-parallel N  handshakes in progress at once (10)
  --settle T            seconds to wait before reading the server's memory (idle mode: 1;
                        with messages: 0), and before the first message
  --sources K           connect from K loopback addresses, 127.0.0.2 and up, the clients spread
                        evenly: one address has room for some 28000 connections to one port
  --key K               station key the senders present (Sec-WebSocket-Protocol: nimbra-painel,
                        chave.K); the other clients, panels, present none (none)
  --room NAME           connect to the room NAME: the upgrade's path is /NAME (/)
  --tls                 wss: TLS on every connection, the server's certificate not verified
  --tls-ca FILE         wss, the server's certificate verified against FILE (and its address
                        against the certificate's); implies --tls
exit status: 0 every message arrived intact; 1 messages lost or mangled, or time ran out;
             2 bad usage or a connection failure)";

// The option's own type sets the range: for a 16-bit port 65535 passes and 65536 is refused as out
// of range, and the unsigned types refuse "-1". A double also takes forms such as "2.5" or "1e3".
template <typename T>
T Number(std::string_view name, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use and still reports success, so "12x" would
  // read as 12 without the comparison of end. Empty text fails through ec.
  if (ec != std::errc{} || end != text.data() + text.size())
    Usage("bad value for " + std::string(name) + ": '" + std::string(text) + "'");
  return value;
}

// Plain ASCII ranges, so the answer doesn't depend on the locale and a byte of a multi-byte
// character is refused.
bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

/// A key travels in a header token: letters, digits, '-' and '_' (hex or base64url). The key is
/// a secret, so an error names the offending character, not the key.
std::string StationKey(std::string_view text) {
  if (text.empty()) Usage("--key must not be empty");
  // Positions are reported from 1: for "ab/c" the message names character 3 and '/'.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!IsAlnum(text[i]) && text[i] != '-' && text[i] != '_')
      Usage("--key may hold only letters, digits, '-' and '_': character " + std::to_string(i + 1) + " is '" +
            std::string(1, text[i]) + "'");
  return std::string(text);
}

/// A room is the upgrade's path without its '/': letters, digits, '.', '-' and '_'.
std::string RoomName(std::string_view text) {
  if (text.empty()) Usage("--room must not be empty (without --room the clients connect to /)");
  for (const char c : text)
    if (!IsAlnum(c) && c != '.' && c != '-' && c != '_')
      Usage("bad value for --room: '" + std::string(text) + "' (letters, digits, '.', '-' and '_' only)");
  return std::string(text);
}

}  // namespace

void Usage(const std::string& why) {
  std::fprintf(stderr, "loadgen: %s\n%s\n", why.c_str(), kUsage);
  // exit doesn't unwind the stack. During ParseOptions that leaves nothing open, since main builds
  // the connections only afterwards.
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    // Both "--port=9000" and "--port 9000" are taken. The split is at the first '=', so a value
    // may itself contain one: "--tls-ca=a=b.pem" gives the file "a=b.pem".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg != "--idle" && arg != "--storm" && arg != "--help" && arg != "--tls") {
      // The next argument is taken as the value whatever it looks like: "--port --idle" hands
      // "--idle" to Number, which refuses it.
      if (i + 1 >= argc) Usage("missing value for " + std::string(arg));
      value = argv[++i];
    }
    if (arg == "--help") {
      std::puts(kUsage);
      std::exit(0);
    } else if (arg == "--host") o.host = value;
    else if (arg == "--port") o.port = Number<std::uint16_t>(arg, value);
    else if (arg == "--second-port") o.second_port = Number<std::uint16_t>(arg, value);
    else if (arg == "--clients") o.clients = Number<std::uint32_t>(arg, value);
    else if (arg == "--senders") o.senders = Number<std::uint32_t>(arg, value);
    else if (arg == "--messages") o.messages = Number<std::uint32_t>(arg, value);
    else if (arg == "--window") o.window = Number<std::uint32_t>(arg, value);
    else if (arg == "--rate") o.rate = Number<double>(arg, value);
    else if (arg == "--size") o.size = Number<std::uint32_t>(arg, value);
    else if (arg == "--idle") o.idle = true;
    else if (arg == "--storm") o.storm = o.idle = true;
    else if (arg == "--server-pid") o.server_pid = Number<pid_t>(arg, value);
    else if (arg == "--timeout") o.timeout = Number<double>(arg, value);
    else if (arg == "--connect-parallel") o.connect_parallel = Number<std::uint32_t>(arg, value);
    else if (arg == "--settle") o.settle = Number<double>(arg, value);
    else if (arg == "--sources") o.sources = Number<std::uint32_t>(arg, value);
    else if (arg == "--key") o.key = StationKey(value);
    else if (arg == "--room") o.room = RoomName(value);
    else if (arg == "--tls") o.tls = true;
    else if (arg == "--tls-ca") o.tls_ca = value;
    else Usage("unknown option " + std::string(arg));
  }
  // 0 is the field's default, so this catches a missing --port as well as an explicit 0.
  if (o.port == 0) Usage("--port is required");
  if (o.clients == 0) Usage("--clients must be at least 1");
  // These limits concern sending only; with --idle, or --storm, which sets idle too, nothing is
  // sent and they are skipped.
  if (!o.idle) {
    if (o.senders == 0 || o.senders > o.clients) Usage("--senders must be between 1 and --clients");
    if (o.messages == 0) Usage("--messages must be at least 1");
    if (o.rate < 0) Usage("--rate must not be negative");
    // Each sender gets window / senders slots, the remainder going to the first ones. With a
    // window of 3 and 4 senders the last would get 0 slots and never send, and the run could end
    // only by its timeout.
    if (o.rate == 0 && o.window < o.senders) Usage("--window must give every sender at least 1");
    // The message book keeps every text in memory until the end. At the default size a message
    // counts as 164 bytes: 10 senders with 1000000 messages each make 1.64e9 and pass, 13 make
    // 2.13e9 and are refused.
    const double bytes = static_cast<double>(o.senders) * o.messages * (o.size + 64);
    if (bytes > 2e9) Usage("--senders x --messages is too large to keep every message for checking");
  }
  // Done after the loop, so --tls-ca turns TLS on wherever it stands among the arguments.
  if (!o.tls_ca.empty()) o.tls = true;
  if (o.connect_parallel == 0) Usage("--connect-parallel must be at least 1");
  // Replaces any --connect-parallel given. clients was checked above, so the result is at least 1.
  if (o.storm) o.connect_parallel = o.clients;
  if (o.sources > 250) Usage("--sources must be at most 250");
  if (o.timeout <= 0) Usage("--timeout must be positive");
  return o;
}
