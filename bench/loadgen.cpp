// Load generator for a WebSocket broadcast server on loopback.
//
// One thread, one epoll set, no WebSocket library: the generator must cost far less than the
// server it measures, so it does only what a client must (handshake, masked frames, reading
// unmasked frames) and checks every received message against the bytes it sent.
//
// Message mode: C clients connect; once every handshake is done, S of them send M messages each
// (a small JSON call record carrying its sender, sequence number and send time), either keeping
// at most W messages in flight or at a fixed rate. Every client must receive every message, in
// each sender's order, byte for byte. Idle mode: C clients connect and stay silent; the server's
// resident memory is read before and after.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "histogram.h"

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kMaxFrame = 64 * 1024;         // our messages are ~100 bytes
constexpr std::size_t kMaxResponseHead = 16 * 1024;
constexpr std::uint64_t kTimerTag = ~std::uint64_t{0};

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

double Seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class Fatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint16_t second_port = 0;       // 0: one server; else the second half of the clients use it
  std::uint32_t clients = 100;
  std::uint32_t senders = 1;
  std::uint32_t messages = 1000;       // per sender
  std::uint32_t window = 100;          // messages in flight, all senders together
  double rate = 0;                     // messages per second, all senders together; 0: windowed
  std::uint32_t size = 100;            // bytes of each message text (more if the fields need it)
  bool idle = false;
  pid_t server_pid = 0;                // 0: no server figures
  double timeout = 120;                // seconds for the whole run, connecting included
  std::uint32_t connect_parallel = 10; // handshakes at once: stays under a small listen backlog
  double settle = -1;                  // seconds between the last handshake and the reading of the
                                       // server's memory; default 1 in idle mode, 0 with messages
  std::uint32_t sources = 0;           // source addresses 127.0.0.2 and up; 0: the system's choice
};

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
  --server-pid PID      read the server's memory and CPU time from /proc/PID
  --timeout T           give up after T seconds (120)
  --connect-parallel N  handshakes in progress at once (10)
  --settle T            seconds to wait before reading the server's memory (idle mode: 1;
                        with messages: 0), and before the first message
  --sources K           connect from K loopback addresses, 127.0.0.2 and up, the clients spread
                        evenly: one address has room for some 28000 connections to one port
exit status: 0 every message arrived intact; 1 messages lost or mangled, or time ran out;
             2 bad usage or a connection failure)";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "loadgen: %s\n%s\n", why.c_str(), kUsage);
  std::exit(2);
}

template <typename T>
T Number(std::string_view name, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size())
    Usage("bad value for " + std::string(name) + ": '" + std::string(text) + "'");
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg != "--idle" && arg != "--help") {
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
    else if (arg == "--server-pid") o.server_pid = Number<pid_t>(arg, value);
    else if (arg == "--timeout") o.timeout = Number<double>(arg, value);
    else if (arg == "--connect-parallel") o.connect_parallel = Number<std::uint32_t>(arg, value);
    else if (arg == "--settle") o.settle = Number<double>(arg, value);
    else if (arg == "--sources") o.sources = Number<std::uint32_t>(arg, value);
    else Usage("unknown option " + std::string(arg));
  }
  if (o.port == 0) Usage("--port is required");
  if (o.clients == 0) Usage("--clients must be at least 1");
  if (!o.idle) {
    if (o.senders == 0 || o.senders > o.clients) Usage("--senders must be between 1 and --clients");
    if (o.messages == 0) Usage("--messages must be at least 1");
    if (o.rate < 0) Usage("--rate must not be negative");
    if (o.rate == 0 && o.window < o.senders) Usage("--window must give every sender at least 1");
    const double bytes = static_cast<double>(o.senders) * o.messages * (o.size + 64);
    if (bytes > 2e9) Usage("--senders x --messages is too large to keep every message for checking");
  }
  if (o.connect_parallel == 0) Usage("--connect-parallel must be at least 1");
  if (o.sources > 250) Usage("--sources must be at most 250");
  if (o.timeout <= 0) Usage("--timeout must be positive");
  return o;
}

// ---------------------------------------------------------------------------------------------
// Small pieces: randomness, the handshake's accept value, /proc figures

// splitmix64: fast and good enough for handshake keys and masks, seeded from the kernel.
class Rng {
 public:
  Rng() {
    if (getrandom(&state_, sizeof state_, 0) != sizeof state_) state_ = NowNs();
  }
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_ = 0;
};

std::string Base64(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t b = (std::uint32_t{data[i]} << 16) | (i + 1 < n ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < n ? std::uint32_t{data[i + 2]} : 0);
    out += kDigits[(b >> 18) & 63];
    out += kDigits[(b >> 12) & 63];
    out += i + 1 < n ? kDigits[(b >> 6) & 63] : '=';
    out += i + 2 < n ? kDigits[b & 63] : '=';
  }
  return out;
}

std::string AcceptFor(const std::string& key) {
  const std::string input = key + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1)
    throw Fatal("SHA-1 unavailable");
  return Base64(digest, length);
}

struct ServerFigures {
  long rss_kib = -1;       // resident now
  long peak_rss_kib = -1;  // resident at most, since the process started
  double cpu_s = -1;       // user + system, every thread
};

ServerFigures ReadServer(pid_t pid) {
  ServerFigures f;
  if (pid == 0) return f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) f.peak_rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::ifstream stat_file(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    f.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return f;
}

// ---------------------------------------------------------------------------------------------
// Messages: every text is kept until the end, so a received frame is checked against the exact
// bytes that were sent. The text starts with its sender and sequence number, which is how a
// receiver finds what it should be.

constexpr std::string_view kHead = "{\"origem\":";
constexpr std::string_view kSeq = ",\"seq\":";

class MessageBook {
 public:
  MessageBook(std::uint32_t senders, std::uint32_t per_sender, std::uint32_t size)
      : senders_(senders), per_sender_(per_sender), size_(size), stride_(std::max<std::uint32_t>(size, 160)),
        text_(static_cast<std::size_t>(senders) * per_sender * stride_),
        length_(static_cast<std::size_t>(senders) * per_sender),
        sent_ns_(static_cast<std::size_t>(senders) * per_sender),
        pending_(static_cast<std::size_t>(senders) * per_sender) {}

  std::size_t Index(std::uint32_t sender, std::uint32_t seq) const {
    return static_cast<std::size_t>(sender) * per_sender_ + seq;
  }

  /// Writes the text of message (sender, seq) stamped with `now`.
  std::string_view Compose(std::uint32_t sender, std::uint32_t seq, std::uint64_t now, std::uint32_t receivers) {
    const std::size_t index = Index(sender, seq);
    char* const begin = &text_[index * stride_];
    char* p = begin;
    auto put = [&p](std::string_view s) { p = std::copy(s.begin(), s.end(), p); };
    auto num = [&p](std::uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; };
    put(kHead);
    num(sender);
    put(kSeq);
    num(seq);
    put(",\"enviado_ns\":");
    num(now);
    put(",\"chamada\":{\"senha\":\"A");
    *p++ = static_cast<char>('0' + seq / 100 % 10);
    *p++ = static_cast<char>('0' + seq / 10 % 10);
    *p++ = static_cast<char>('0' + seq % 10);
    put("\",\"guiche\":");
    num(sender % 40 + 1);
    put("},\"pad\":\"");
    const std::size_t used = static_cast<std::size_t>(p - begin) + 2;
    if (used < size_) p = std::fill_n(p, size_ - used, 'x');
    put("\"}");
    length_[index] = static_cast<std::uint16_t>(p - begin);
    sent_ns_[index] = now;
    pending_[index] = receivers;
    return {begin, length_[index]};
  }

  std::string_view Text(std::size_t index) const { return {&text_[index * stride_], length_[index]}; }
  std::uint64_t SentNs(std::size_t index) const { return sent_ns_[index]; }
  /// Receivers that have yet to get the message; returns what remains.
  std::uint32_t Received(std::size_t index) { return --pending_[index]; }

  /// Sender and sequence number named by a received text; false when it names none.
  bool Identify(std::string_view text, std::uint32_t& sender, std::uint32_t& seq) const {
    if (text.substr(0, kHead.size()) != kHead) return false;
    const char* p = text.data() + kHead.size();
    const char* const end = text.data() + text.size();
    auto r = std::from_chars(p, end, sender);
    if (r.ec != std::errc{} || std::string_view(r.ptr, static_cast<std::size_t>(end - r.ptr)).substr(0, kSeq.size()) != kSeq)
      return false;
    r = std::from_chars(r.ptr + kSeq.size(), end, seq);
    return r.ec == std::errc{} && sender < senders_ && seq < per_sender_;
  }

 private:
  std::uint32_t senders_, per_sender_, size_, stride_;
  std::vector<char> text_;
  std::vector<std::uint16_t> length_;
  std::vector<std::uint64_t> sent_ns_;
  std::vector<std::uint32_t> pending_;
};

// ---------------------------------------------------------------------------------------------
// The generator

enum class State { kIdle, kConnecting, kHandshake, kOpen };

struct Client {
  int fd = -1;
  State state = State::kIdle;
  bool want_write = false;       // EPOLLOUT is armed
  std::int32_t sender = -1;      // index among the senders, or -1
  std::string key;               // Sec-WebSocket-Key, during the handshake only
  std::string in;                // handshake bytes, or a frame cut by the end of a read
  std::string out;               // bytes the socket has not taken yet
  std::size_t out_sent = 0;
};

class LoadGenerator {
 public:
  explicit LoadGenerator(Options options) : o_(std::move(options)) {}

  int Run() {
    Resolve();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw Fatal(Errno("epoll_create1"));
    clients_.resize(o_.clients);
    deadline_ = NowNs() + static_cast<std::uint64_t>(o_.timeout * 1e9);

    const ServerFigures before = ReadServer(o_.server_pid);
    const std::uint64_t connect_start = NowNs();
    if (o_.idle) {
      // The first tenth pays what the server pays once (code first run, per-thread buffers, heap
      // arenas); the memory the other nine tenths add is what a connection costs.
      ConnectAll(std::max<std::uint32_t>(1, o_.clients / 10));
      warm_ = ReadServer(o_.server_pid);
    }
    ConnectAll();
    const std::uint64_t connect_end = NowNs();
    std::printf("connections: %u open in %.3f s\n", o_.clients, Seconds(connect_end - connect_start));

    int status = o_.idle ? RunIdle(before) : RunMessages(before);
    CloseAll();
    return status;
  }

 private:
  // --- connecting ---------------------------------------------------------------------------

  void Resolve() {
    std::memset(&address_, 0, sizeof address_);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address_);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address_);
    if (inet_pton(AF_INET, o_.host.c_str(), &v4->sin_addr) == 1) {
      if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) Usage("only loopback addresses are allowed");
      v4->sin_family = AF_INET;
      v4->sin_port = htons(o_.port);
      address_length_ = sizeof *v4;
    } else if (inet_pton(AF_INET6, o_.host.c_str(), &v6->sin6_addr) == 1) {
      if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) Usage("only loopback addresses are allowed");
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(o_.port);
      address_length_ = sizeof *v6;
    } else {
      Usage("--host must be a numeric loopback address");
    }
    second_address_ = address_;
    const std::uint16_t second = htons(o_.second_port ? o_.second_port : o_.port);
    if (address_.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&second_address_)->sin_port = second;
    else
      reinterpret_cast<sockaddr_in6*>(&second_address_)->sin6_port = second;
  }

  /// Opens connections until `until` (all by default) have completed their handshake.
  void ConnectAll(std::uint32_t until = 0) {
    if (until == 0) until = o_.clients;
    std::uint32_t& started = started_;
    std::uint32_t in_progress = started_ - open_;
    while (open_ < until) {
      while (started < until && in_progress < o_.connect_parallel) {
        StartConnect(started++);
        ++in_progress;
      }
      const std::uint32_t before = open_;
      PollOnce(100);
      in_progress -= open_ - before;
      if (NowNs() > deadline_)
        throw Fatal("time ran out with " + std::to_string(open_) + " of " + std::to_string(o_.clients) +
                    " connections open");
    }
  }

  void StartConnect(std::uint32_t i) {
    Client& c = clients_[i];
    c.fd = socket(address_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) throw Fatal(Errno("socket (raise the open-files limit: ulimit -n)"));
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (o_.sources > 0) BindSource(c.fd, i);
    const sockaddr_storage& to = i >= o_.clients / 2 ? second_address_ : address_;
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), address_length_) != 0 && errno != EINPROGRESS)
      throw Fatal(Errno("connect"));
    c.state = State::kConnecting;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) throw Fatal(Errno("epoll_ctl"));
  }

  /// Client i's source address: 127.0.0.2 and up, the clients spread evenly over --sources of them.
  /// The port is left to connect(), which needs it unique per server address only.
  void BindSource(int fd, std::uint32_t i) {
    if (address_.ss_family != AF_INET) throw Fatal("--sources needs an IPv4 server address");
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) + 2 + static_cast<std::uint32_t>(std::uint64_t{i} * o_.sources / o_.clients));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) throw Fatal(Errno("bind to a source address"));
  }

  void OnConnected(std::uint32_t i) {
    Client& c = clients_[i];
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw Fatal("connect: " + std::string(std::strerror(error)));
    unsigned char raw[16];
    for (int k = 0; k < 16; k += 8) {
      const std::uint64_t r = rng_.Next();
      std::memcpy(raw + k, &r, 8);
    }
    c.key = Base64(raw, sizeof raw);
    c.out = "GET / HTTP/1.1\r\nHost: " + o_.host + ":" + std::to_string(o_.port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + c.key +
            "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    c.state = State::kHandshake;
    SetWatch(i, false);
    Flush(i);
  }

  void OnHandshakeBytes(std::uint32_t i) {
    Client& c = clients_[i];
    char buffer[4096];
    std::string::size_type end = std::string::npos;
    while (end == std::string::npos) {
      const ssize_t n = read(c.fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        throw Fatal(Errno("read during the handshake"));
      }
      if (n == 0) throw Fatal("the server closed a connection during the handshake");
      c.in.append(buffer, static_cast<std::size_t>(n));
      end = c.in.find("\r\n\r\n");
      if (end == std::string::npos && c.in.size() > kMaxResponseHead)
        throw Fatal("handshake response head too long");
      if (end == std::string::npos && static_cast<std::size_t>(n) < sizeof buffer) return;  // drained
    }
    const std::string head = c.in.substr(0, end + 2);
    if (head.rfind("HTTP/1.1 101", 0) != 0)
      throw Fatal("handshake refused: " + head.substr(0, head.find("\r\n")));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const auto at = lower.find("\r\nsec-websocket-accept:");
    if (at == std::string::npos) throw Fatal("handshake response without Sec-WebSocket-Accept");
    auto value_begin = at + 23;
    const auto value_end = head.find("\r\n", value_begin);
    while (value_begin < value_end && (head[value_begin] == ' ' || head[value_begin] == '\t')) ++value_begin;
    std::string value = head.substr(value_begin, value_end - value_begin);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value != AcceptFor(c.key)) throw Fatal("handshake response with a wrong Sec-WebSocket-Accept");
    c.in.erase(0, end + 4);  // frames right behind the head stay for the frame reader
    c.key.clear();
    c.key.shrink_to_fit();
    c.state = State::kOpen;
    ++open_;
    // Edge-triggered: whatever followed the head in the socket must be read now.
    OnReadable(i);
  }

  // --- the event loop -----------------------------------------------------------------------

  void PollOnce(int timeout_ms) {
    epoll_event events[512];
    const int n = epoll_wait(epoll_, events, 512, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return;
      throw Fatal(Errno("epoll_wait"));
    }
    for (int k = 0; k < n; ++k) {
      const std::uint64_t tag = events[k].data.u64;
      if (tag == kTimerTag) {
        OnTimer();
        continue;
      }
      const auto i = static_cast<std::uint32_t>(tag);
      Client& c = clients_[i];
      const std::uint32_t ev = events[k].events;
      if (c.state == State::kConnecting) {
        if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) OnConnected(i);
        continue;
      }
      if (ev & EPOLLOUT) Flush(i);
      if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        if (c.state == State::kHandshake) OnHandshakeBytes(i);
        else OnReadable(i);
      }
    }
    FlushSenders();
  }

  void SetWatch(std::uint32_t i, bool write) {
    Client& c = clients_[i];
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET | (write ? EPOLLOUT : 0u);
    ev.data.u64 = i;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) != 0) throw Fatal(Errno("epoll_ctl"));
    c.want_write = write;
  }

  void Flush(std::uint32_t i) {
    Client& c = clients_[i];
    while (c.out_sent < c.out.size()) {
      const ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (!c.want_write) SetWatch(i, true);
          return;
        }
        throw Fatal(Errno("send"));
      }
      c.out_sent += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out_sent = 0;
    if (c.want_write) SetWatch(i, false);
  }

  /// Reads until the socket is drained: a short read proves it, which saves the extra read
  /// that would only return EAGAIN.
  void OnReadable(std::uint32_t i) {
    Client& c = clients_[i];
    for (;;) {
      const std::size_t carried = c.in.size();
      const std::size_t room = read_buffer_.size() - carried;
      std::memcpy(read_buffer_.data(), c.in.data(), carried);
      const ssize_t n = read(c.fd, read_buffer_.data() + carried, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        throw Fatal(Errno("read"));
      }
      if (n == 0) throw Fatal("the server closed connection " + std::to_string(i));
      // One clock reading per read: every frame in it reached us at the same moment.
      const std::uint64_t now = NowNs();
      const std::size_t available = carried + static_cast<std::size_t>(n);
      const std::size_t used = ReadFrames(i, read_buffer_.data(), available, now);
      c.in.assign(read_buffer_.data() + used, available - used);
      if (static_cast<std::size_t>(n) < room) break;
    }
    if (!c.out.empty()) Flush(i);
  }

  /// Handles every complete frame in `data`; returns how many bytes they took.
  std::size_t ReadFrames(std::uint32_t i, const char* data, std::size_t size, std::uint64_t now) {
    const auto* u = reinterpret_cast<const unsigned char*>(data);
    std::size_t pos = 0;
    while (size - pos >= 2) {
      const unsigned b0 = u[pos], b1 = u[pos + 1];
      std::size_t header = 2;
      std::uint64_t length = b1 & 0x7F;
      if (length == 126) {
        if (size - pos < 4) break;
        length = (std::uint64_t{u[pos + 2]} << 8) | u[pos + 3];
        header = 4;
      } else if (length == 127) {
        if (size - pos < 10) break;
        length = 0;
        for (int k = 0; k < 8; ++k) length = (length << 8) | u[pos + 2 + k];
        header = 10;
      }
      if (b1 & 0x80) throw Fatal("the server sent a masked frame");
      if (b0 & 0x70) throw Fatal("the server sent a frame with reserved bits set");
      if (length > kMaxFrame) throw Fatal("the server sent a frame of " + std::to_string(length) + " bytes");
      if (size - pos < header + length) break;
      const std::string_view payload(data + pos + header, static_cast<std::size_t>(length));
      pos += header + static_cast<std::size_t>(length);
      const unsigned opcode = b0 & 0x0F;
      const bool fin = (b0 & 0x80) != 0;
      switch (opcode) {
        case 0x1:
          if (!fin) {
            ++mangled_;  // our messages are small: a server has no reason to fragment them
            break;
          }
          OnText(i, payload, now);
          break;
        case 0x9:
          AppendFrame(clients_[i], 0xA, payload);
          break;
        case 0xA:
          break;
        case 0x8:
          throw Fatal("the server closed connection " + std::to_string(i) + " with a close frame");
        default:
          ++mangled_;
          break;
      }
    }
    return pos;
  }

  // --- message mode -------------------------------------------------------------------------

  int RunMessages(const ServerFigures& before) {
    book_.emplace(o_.senders, o_.messages, o_.size);
    expected_ = static_cast<std::uint64_t>(o_.senders) * o_.messages * o_.clients;
    next_expected_.assign(static_cast<std::size_t>(o_.clients) * o_.senders, 0);
    next_seq_.assign(o_.senders, 0);
    in_flight_.assign(o_.senders, 0);
    sender_client_.resize(o_.senders);
    ready_.assign(o_.senders, 0);
    // Senders spread over the connection order, as panels would be.
    for (std::uint32_t s = 0; s < o_.senders; ++s) {
      const auto i = static_cast<std::uint32_t>(static_cast<std::uint64_t>(s) * o_.clients / o_.senders);
      sender_client_[s] = i;
      clients_[i].sender = static_cast<std::int32_t>(s);
    }
    const std::uint64_t settled = NowNs() + static_cast<std::uint64_t>(std::max(o_.settle, 0.0) * 1e9);
    while (NowNs() < settled) PollOnce(50);
    const ServerFigures connected = ReadServer(o_.server_pid);
    const double own_cpu_start = OwnCpuSeconds();

    first_send_ns_ = NowNs();
    if (o_.rate > 0) {
      StartTimer();
    } else {
      for (std::uint32_t s = 0; s < o_.senders; ++s) {
        window_.push_back(o_.window / o_.senders + (s < o_.window % o_.senders ? 1 : 0));
        ready_[s] = 1;
        ready_list_.push_back(s);
      }
      FlushSenders();
    }
    bool timed_out = false;
    while (delivered_ + lost_seen_ < expected_) {
      const std::uint64_t now = NowNs();
      if (now >= deadline_) {
        timed_out = true;
        break;
      }
      PollOnce(static_cast<int>(std::min<std::uint64_t>((deadline_ - now) / 1'000'000 + 1, 1000)));
    }
    const double own_cpu = OwnCpuSeconds() - own_cpu_start;
    const ServerFigures after = ReadServer(o_.server_pid);

    const std::uint64_t lost = expected_ - delivered_;
    const double duration = Seconds(last_delivery_ns_ > first_send_ns_ ? last_delivery_ns_ - first_send_ns_ : 0);
    const double per_second = duration > 0 ? static_cast<double>(delivered_) / duration : 0;
    const double p50 = static_cast<double>(latency_.Percentile(0.50)) / 1e3;
    const double p99 = static_cast<double>(latency_.Percentile(0.99)) / 1e3;
    const double max = static_cast<double>(latency_.Max()) / 1e3;
    const double server_cpu = after.cpu_s >= 0 ? after.cpu_s - connected.cpu_s : -1;
    const double all_p50 = static_cast<double>(everyone_.Percentile(0.50)) / 1e3;
    const double all_p99 = static_cast<double>(everyone_.Percentile(0.99)) / 1e3;
    // What the connections cost the server before any message, one-off costs included.
    const double rss_average = before.rss_kib >= 0 && connected.rss_kib >= 0
                                   ? static_cast<double>(connected.rss_kib - before.rss_kib) * 1024.0 / o_.clients
                                   : -1;

    if (o_.rate > 0)
      std::printf("messages: %u senders x %u at %.1f per second\n", o_.senders, o_.messages, o_.rate);
    else
      std::printf("messages: %u senders x %u, at most %u in flight (until every client has it)\n", o_.senders,
                  o_.messages, o_.window);
    std::printf("deliveries: %llu of %llu in %.3f s: %.0f per second\n",
                static_cast<unsigned long long>(delivered_), static_cast<unsigned long long>(expected_), duration,
                per_second);
    std::printf("latency, send to receive: p50 %.1f us, p99 %.1f us, max %.1f us\n", p50, p99, max);
    std::printf("latency, send until every client has it: p50 %.1f us, p99 %.1f us\n", all_p50, all_p99);
    std::printf("lost: %llu, mangled: %llu, out of order: %llu%s\n", static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(mangled_), static_cast<unsigned long long>(out_of_order_),
                timed_out ? " (time ran out)" : "");
    if (o_.server_pid != 0)
      std::printf("server: RSS %ld KiB before, %ld KiB connected, %ld KiB peak; CPU %.2f s while messaging\n",
                  before.rss_kib, connected.rss_kib, after.peak_rss_kib, server_cpu);
    std::printf("load generator: CPU %.2f s while messaging\n", own_cpu);
    std::printf(
        "RESULT mode=%s clients=%u senders=%u messages=%u expected=%llu delivered=%llu lost=%llu mangled=%llu "
        "duration_s=%.3f deliveries_per_s=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f server_peak_rss_kib=%ld "
        "server_rss_connected_kib=%ld server_cpu_s=%.2f loadgen_cpu_s=%.2f all_p50_us=%.1f all_p99_us=%.1f "
        "rss_average_bytes=%.0f\n",
        o_.rate > 0 ? "rate" : "window", o_.clients, o_.senders, o_.messages,
        static_cast<unsigned long long>(expected_), static_cast<unsigned long long>(delivered_),
        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(mangled_ + out_of_order_), duration,
        per_second, p50, p99, max, after.peak_rss_kib, connected.rss_kib, server_cpu, own_cpu, all_p50, all_p99,
        rss_average);
    return lost == 0 && mangled_ == 0 && out_of_order_ == 0 && !timed_out ? 0 : 1;
  }

  void OnText(std::uint32_t i, std::string_view text, std::uint64_t now) {
    std::uint32_t sender = 0, seq = 0;
    if (!book_ || !book_->Identify(text, sender, seq) || seq >= next_seq_[sender]) {
      ++mangled_;
      return;
    }
    const std::size_t index = book_->Index(sender, seq);
    if (text != book_->Text(index)) {
      ++mangled_;
      return;
    }
    std::uint32_t& next = next_expected_[static_cast<std::size_t>(i) * o_.senders + sender];
    if (seq < next) {  // seen already, or arriving after a later one
      ++out_of_order_;
      return;
    }
    // Anything skipped is lost for this client; it no longer holds the window open.
    for (; next < seq; ++next) {
      ++lost_seen_;
      Settle(sender, book_->Index(sender, next));
    }
    next = seq + 1;
    ++delivered_;
    last_delivery_ns_ = now;
    latency_.Record(now - book_->SentNs(index));
    Settle(sender, index);
  }

  /// One receiver is done with a message; the last one frees its slot in the window.
  void Settle(std::uint32_t sender, std::size_t index) {
    if (book_->Received(index) != 0) return;
    everyone_.Record(NowNs() - book_->SentNs(index));
    if (o_.rate > 0) return;
    --in_flight_[sender];
    if (!ready_[sender]) {
      ready_[sender] = 1;
      ready_list_.push_back(sender);
    }
  }

  /// Tops up the window of every sender that has room, one write per sender.
  void FlushSenders() {
    if (ready_list_.empty()) return;
    for (const std::uint32_t s : ready_list_) {
      ready_[s] = 0;
      if (o_.rate == 0)
        while (in_flight_[s] < window_[s] && next_seq_[s] < o_.messages) Send(s);
      Flush(sender_client_[s]);
    }
    ready_list_.clear();
  }

  void Send(std::uint32_t s) {
    const std::uint32_t seq = next_seq_[s]++;
    ++in_flight_[s];
    const std::string_view text = book_->Compose(s, seq, NowNs(), o_.clients);
    AppendFrame(clients_[sender_client_[s]], 0x1, text);
  }

  void AppendFrame(Client& c, unsigned opcode, std::string_view payload) {
    char header[14];
    std::size_t h = 0;
    header[h++] = static_cast<char>(0x80 | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
      header[h++] = static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
      header[h++] = static_cast<char>(0x80 | 126);
      header[h++] = static_cast<char>(n >> 8);
      header[h++] = static_cast<char>(n & 0xFF);
    } else {
      header[h++] = static_cast<char>(0x80 | 127);
      for (int k = 7; k >= 0; --k) header[h++] = static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * k)) & 0xFF);
    }
    const auto mask = static_cast<std::uint32_t>(rng_.Next());
    char key[4];
    std::memcpy(key, &mask, 4);
    std::memcpy(header + h, key, 4);
    h += 4;
    const std::size_t at = c.out.size();
    c.out.append(header, h);
    c.out.append(payload);
    char* p = c.out.data() + at + h;
    for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<char>(p[k] ^ key[k & 3]);
  }

  // Fixed rate: message k (all senders in turn) is due at k / rate seconds after the start.
  void StartTimer() {
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_ < 0) throw Fatal(Errno("timerfd_create"));
    const auto period = std::max<std::uint64_t>(static_cast<std::uint64_t>(1e9 / o_.rate), 1'000'000);
    itimerspec pace{};
    pace.it_interval.tv_sec = static_cast<time_t>(period / 1'000'000'000);
    pace.it_interval.tv_nsec = static_cast<long>(period % 1'000'000'000);
    pace.it_value.tv_nsec = 1;
    if (timerfd_settime(timer_, 0, &pace, nullptr) != 0) throw Fatal(Errno("timerfd_settime"));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerTag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev) != 0) throw Fatal(Errno("epoll_ctl"));
    window_.assign(o_.senders, ~std::uint32_t{0});
  }

  void OnTimer() {
    std::uint64_t expirations = 0;
    if (read(timer_, &expirations, sizeof expirations) < 0) return;
    const std::uint64_t total = static_cast<std::uint64_t>(o_.senders) * o_.messages;
    const auto due = std::min<std::uint64_t>(
        total, static_cast<std::uint64_t>(Seconds(NowNs() - first_send_ns_) * o_.rate) + 1);
    for (; sent_total_ < due; ++sent_total_) {
      const auto s = static_cast<std::uint32_t>(sent_total_ % o_.senders);
      Send(s);
      if (!ready_[s]) {
        ready_[s] = 1;
        ready_list_.push_back(s);
      }
    }
    if (sent_total_ == total) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, timer_, nullptr);
      close(timer_);
      timer_ = -1;
    }
  }

  // --- idle mode ----------------------------------------------------------------------------

  int RunIdle(const ServerFigures& before) {
    const std::uint64_t until = NowNs() + static_cast<std::uint64_t>((o_.settle < 0 ? 1.0 : o_.settle) * 1e9);
    while (NowNs() < until) PollOnce(50);
    const ServerFigures after = ReadServer(o_.server_pid);
    const std::uint32_t warm_clients = std::max<std::uint32_t>(1, o_.clients / 10);
    const bool known = before.rss_kib >= 0 && warm_.rss_kib >= 0 && after.rss_kib >= 0;
    // Marginal: what the connections after the first tenth added, each.
    const double per_connection =
        known && o_.clients > warm_clients
            ? static_cast<double>(after.rss_kib - warm_.rss_kib) * 1024.0 / (o_.clients - warm_clients)
            : -1;
    // Average: the whole growth from before the first connection, one-off costs included.
    const double average = known ? static_cast<double>(after.rss_kib - before.rss_kib) * 1024.0 / o_.clients : -1;
    if (o_.server_pid != 0)
      std::printf("server: RSS %ld KiB before, %ld KiB with %u connections, %ld KiB with %u (peak %ld KiB): "
                  "%.0f bytes per connection (%.0f with the one-off costs)\n",
                  before.rss_kib, warm_.rss_kib, warm_clients, after.rss_kib, o_.clients, after.peak_rss_kib,
                  per_connection, average);
    std::printf("RESULT mode=idle clients=%u server_rss_before_kib=%ld server_rss_warm_kib=%ld server_rss_kib=%ld "
                "server_peak_rss_kib=%ld rss_per_connection_bytes=%.0f rss_average_bytes=%.0f mangled=%llu\n",
                o_.clients, before.rss_kib, warm_.rss_kib, after.rss_kib, after.peak_rss_kib, per_connection,
                average, static_cast<unsigned long long>(mangled_));
    return mangled_ == 0 ? 0 : 1;
  }

  // --- the end ------------------------------------------------------------------------------

  void CloseAll() {
    // A close frame (1000) so that the server sees an orderly goodbye, then the socket goes.
    static constexpr char kNormal[] = {0x03, static_cast<char>(0xE8)};
    for (auto& c : clients_) {
      if (c.fd < 0) continue;
      if (c.state == State::kOpen) {
        c.out.clear();
        c.out_sent = 0;
        AppendFrame(c, 0x8, std::string_view(kNormal, 2));
        [[maybe_unused]] auto n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      close(c.fd);
      c.fd = -1;
    }
  }

  Options o_;
  sockaddr_storage address_{};
  sockaddr_storage second_address_{};  // the second half of the clients; the same without --second-port
  socklen_t address_length_ = 0;
  int epoll_ = -1;
  int timer_ = -1;
  Rng rng_;
  std::uint64_t deadline_ = 0;
  std::vector<Client> clients_;
  std::uint32_t open_ = 0;
  std::uint32_t started_ = 0;  // connections begun
  ServerFigures warm_;         // idle mode: the server with the first tenth of the connections
  std::vector<char> read_buffer_ = std::vector<char>(kReadBuffer);

  std::optional<MessageBook> book_;
  std::vector<std::uint32_t> next_expected_;  // per client and sender: the next sequence number due
  std::vector<std::uint32_t> next_seq_;       // per sender: the next sequence number to send
  std::vector<std::uint32_t> in_flight_;      // per sender
  std::vector<std::uint32_t> window_;         // per sender: its share of the window
  std::vector<std::uint32_t> sender_client_;  // per sender: its connection
  std::vector<char> ready_;                   // per sender: listed in ready_list_
  std::vector<std::uint32_t> ready_list_;     // senders with room in their window or due messages
  std::uint64_t sent_total_ = 0;
  std::uint64_t expected_ = 0, delivered_ = 0, lost_seen_ = 0, mangled_ = 0, out_of_order_ = 0;
  std::uint64_t first_send_ns_ = 0, last_delivery_ns_ = 0;
  Histogram latency_;
  Histogram everyone_;  // per message: from its sending until the last client had it
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  try {
    LoadGenerator generator(options);
    const int status = generator.Run();
    std::fflush(stdout);
    return status;
  } catch (const Fatal& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "loadgen: %s\n", e.what());
    return 2;
  }
}
