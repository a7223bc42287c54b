/*
 * Drives a run over the shared Connections, either sending messages and checking every delivery or
 * only opening connections and reading the server's figures. A workload registers itself with
 * ReportTo before connecting, and its Run then polls while received texts and timer ticks come
 * back through OnText and OnTimer. With a window, a delivery leads through Settle to MarkReady,
 * and FlushSenders then sends what the freed slots allow; with a fixed rate the timer alone
 * decides when to send. The book, the counters and the ready list are shared by all these steps.
 */
#include "workload.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include "clock.h"
#include "fatal.h"
#include "process_figures.h"
#include "report.h"

namespace {

/// Polls for `seconds` (none when negative): the server settles, the clients answer its pings.
void PollFor(Connections& connections, double seconds) {
  // settle is -1 by default, and converting a negative double to an unsigned integer is undefined,
  // hence the clamp to 0.
  const std::uint64_t until = NowNs() + static_cast<std::uint64_t>(std::max(seconds, 0.0) * 1e9);
  while (NowNs() < until) connections.PollOnce(50);
}

}  // namespace

// Spreads the senders evenly over the client numbers: 10 clients and 4 senders give clients 0, 2,
// 5 and 7. They are distinct as long as senders doesn't exceed clients, which ParseOptions
// ensures. The product is taken in 64 bits because it can pass 32.
std::vector<std::uint32_t> SenderClients(std::uint32_t clients, std::uint32_t senders) {
  std::vector<std::uint32_t> chosen(senders);
  for (std::uint32_t s = 0; s < senders; ++s)
    chosen[s] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(s) * clients / senders);
  return chosen;
}

// --- message mode ---------------------------------------------------------------------------

MessageWorkload::MessageWorkload(const Options& options, Connections& connections)
    : o_(options),
      connections_(connections),
      book_(o_.senders, o_.messages, o_.size),
      next_expected_(static_cast<std::size_t>(o_.clients) * o_.senders, 0),
      next_seq_(o_.senders, 0),
      in_flight_(o_.senders, 0),
      sender_client_(SenderClients(o_.clients, o_.senders)),
      ready_(o_.senders, 0) {
  // A sender's own connection counts as a receiver too, so each message is expected once per
  // client.
  stats_.expected = static_cast<std::uint64_t>(o_.senders) * o_.messages * o_.clients;
  // Must come before ConnectAll, since the key travels in the upgrade request.
  for (const std::uint32_t i : sender_client_) connections_.PresentKey(i);
  connections_.ReportTo(*this);
}

// Covers a run that ends with the timer still going, by timeout or by an exception; otherwise
// StopTimer has nothing left to do.
MessageWorkload::~MessageWorkload() { StopTimer(); }

int MessageWorkload::Run() {
  ServerSamples server;
  server.before = ReadServer(o_.server_pid);
  const std::uint64_t connect_start = NowNs();
  connections_.ConnectAll();
  ReportConnections(o_.clients, Seconds(NowNs() - connect_start));
  PollFor(connections_, o_.settle);
  server.connected = ReadServer(o_.server_pid);
  const double own_cpu_start = OwnCpuSeconds();

  // Set before the timer starts, because OnTimer works out what is due from this moment.
  stats_.first_send_ns = NowNs();
  if (o_.rate > 0) {
    StartTimer();
  } else {
    for (std::uint32_t s = 0; s < o_.senders; ++s) {
      // The remainder goes to the first senders: a window of 10 over 4 senders becomes 3, 3, 2, 2.
      window_.push_back(o_.window / o_.senders + (s < o_.window % o_.senders ? 1 : 0));
      MarkReady(s);
    }
    FlushSenders();
  }
  bool timed_out = false;
  const std::uint64_t deadline = connections_.deadline_ns();
  // A loss shows only when a later message of the same sender arrives, so losing a sender's last
  // message keeps this loop going until the deadline.
  while (!stats_.Done()) {
    const std::uint64_t now = NowNs();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    // The added 1 keeps a remainder under a millisecond from becoming a wait of 0, which would
    // spin; the cap keeps the value within int.
    connections_.PollOnce(static_cast<int>(std::min<std::uint64_t>((deadline - now) / 1'000'000 + 1, 1000)));
  }
  const double own_cpu = OwnCpuSeconds() - own_cpu_start;
  server.after = ReadServer(o_.server_pid);

  MessageFigures figures = Summarise(stats_, server, o_.clients);
  figures.loadgen_cpu_s = own_cpu;
  figures.timed_out = timed_out;
  ReportMessages(o_, stats_, server, figures);
  return stats_.Intact() && !timed_out ? 0 : 1;
}

void MessageWorkload::OnText(std::uint32_t client, std::string_view text, std::uint64_t now) {
  std::uint32_t sender = 0, seq = 0;
  // Identify has bounded both numbers, so indexing next_seq_ is valid. A sequence number not sent
  // yet can't be a real delivery.
  if (!book_.Identify(text, sender, seq) || seq >= next_seq_[sender]) {
    ++stats_.mangled;
    return;
  }
  const std::size_t index = book_.Index(sender, seq);
  if (text != book_.Text(index)) {
    ++stats_.mangled;
    return;
  }
  std::uint32_t& next = next_expected_[static_cast<std::size_t>(client) * o_.senders + sender];
  // Returning before Settle matters: this client was already counted for the message, and a second
  // decrement would free the slot early or wrap the count below 0.
  if (seq < next) {  // seen already, or arriving after a later one
    ++stats_.out_of_order;
    return;
  }
  // Anything skipped is lost for this client; it no longer holds the window open.
  for (; next < seq; ++next) {
    ++stats_.lost_seen;
    Settle(sender, book_.Index(sender, next));
  }
  // With 3 expected and 5 received, 3 and 4 were settled as lost and 6 is expected next. Should 3
  // still turn up, it counts as out of order, not as delivered.
  next = seq + 1;
  stats_.Delivered(book_.SentNs(index), now);
  Settle(sender, index);
}

/// One receiver is done with a message; the last one frees its slot in the window.
void MessageWorkload::Settle(std::uint32_t sender, std::size_t index) {
  if (book_.Received(index) != 0) return;
  stats_.everyone.Record(NowNs() - book_.SentNs(index));
  // With a fixed rate there is no window to refill, so in_flight_ only grows and isn't consulted.
  if (o_.rate > 0) return;
  --in_flight_[sender];
  MarkReady(sender);
}

void MessageWorkload::MarkReady(std::uint32_t sender) {
  // The flag keeps a sender on the list once, however many of its slots come free before the next
  // flush.
  if (ready_[sender]) return;
  ready_[sender] = 1;
  ready_list_.push_back(sender);
}

/// Tops up the window of every sender that has room, one write per sender.
void MessageWorkload::FlushSenders() {
  if (ready_list_.empty()) return;
  // Nothing in this loop may call MarkReady, as growing the list would invalidate the iteration.
  for (const std::uint32_t s : ready_list_) {
    ready_[s] = 0;
    if (o_.rate == 0)
      while (in_flight_[s] < window_[s] && next_seq_[s] < o_.messages) Send(s);
    connections_.Flush(sender_client_[s]);
  }
  ready_list_.clear();
}

void MessageWorkload::Send(std::uint32_t sender) {
  const std::uint32_t seq = next_seq_[sender]++;
  ++in_flight_[sender];
  // The time is taken when the text is composed, so latency includes any wait in the queue before
  // the write.
  connections_.QueueText(sender_client_[sender], book_.Compose(sender, seq, NowNs(), o_.clients));
}

// Fixed rate: message k (all senders in turn) is due at k / rate seconds after the start.
void MessageWorkload::StartTimer() {
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) throw Fatal(Errno("timerfd_create"));
  // Ticks come at most once per millisecond. At 50000 messages per second the period would be 20
  // us; instead each tick sends about 50.
  const auto period = std::max<std::uint64_t>(static_cast<std::uint64_t>(1e9 / o_.rate), 1'000'000);
  itimerspec pace{};
  pace.it_interval.tv_sec = static_cast<time_t>(period / 1'000'000'000);
  pace.it_interval.tv_nsec = static_cast<long>(period % 1'000'000'000);
  // An it_value of zero would leave the timer disarmed; 1 ns makes the first tick come at once.
  pace.it_value.tv_nsec = 1;
  if (timerfd_settime(timer_, 0, &pace, nullptr) != 0) throw Fatal(Errno("timerfd_settime"));
  connections_.WatchTimer(timer_);
  window_.assign(o_.senders, ~std::uint32_t{0});
}

void MessageWorkload::StopTimer() {
  if (timer_ < 0) return;
  // Unwatched while still open, because a closed descriptor's number can be given to another file.
  connections_.UnwatchTimer(timer_);
  close(timer_);
  timer_ = -1;
}

void MessageWorkload::OnTimer() {
  std::uint64_t expirations = 0;
  // The read clears the expiration; its count is not used, since the clock decides what is due and
  // a late tick catches up by itself.
  if (read(timer_, &expirations, sizeof expirations) < 0) return;
  const std::uint64_t total = static_cast<std::uint64_t>(o_.senders) * o_.messages;
  // The 1 is for message 0, due at time 0: at 1000 per second, 2.5 ms after the start, messages 0,
  // 1 and 2 are due, so 3.
  const auto due =
      std::min<std::uint64_t>(total, static_cast<std::uint64_t>(Seconds(NowNs() - stats_.first_send_ns) * o_.rate) + 1);
  for (; sent_total_ < due; ++sent_total_) {
    const auto s = static_cast<std::uint32_t>(sent_total_ % o_.senders);
    Send(s);
    MarkReady(s);
  }
  if (sent_total_ == total) StopTimer();
}

// --- idle mode ------------------------------------------------------------------------------

IdleWorkload::IdleWorkload(const Options& options, Connections& connections)
    : o_(options), connections_(connections) {
  connections_.ReportTo(*this);
}

int IdleWorkload::Run() {
  const ServerFigures before = ReadServer(o_.server_pid);
  const std::uint64_t connect_start = NowNs();
  if (o_.storm) {
    // ParseOptions has set connect_parallel to the number of clients, so no handshake waits for
    // another to finish.
    connections_.ConnectAll();
    const double seconds = Seconds(NowNs() - connect_start);
    ReportStorm(o_, seconds, connections_.retries(), before, ReadServer(o_.server_pid), mangled_);
    return mangled_ == 0 ? 0 : 1;
  }
  // The first tenth pays what the server pays once (code first run, per-thread buffers, heap
  // arenas); the memory the other nine tenths add is what a connection costs.
  const std::uint32_t warm_clients = std::max<std::uint32_t>(1, o_.clients / 10);
  // 1000 clients give 100 warm ones and 900 to measure; below 10 clients the division gives 0 and
  // the minimum of 1 applies. The later ConnectAll opens the rest.
  connections_.ConnectAll(warm_clients);
  const ServerFigures warm = ReadServer(o_.server_pid);
  connections_.ConnectAll();
  ReportConnections(o_.clients, Seconds(NowNs() - connect_start));
  PollFor(connections_, o_.settle < 0 ? 1.0 : o_.settle);
  const ServerFigures after = ReadServer(o_.server_pid);
  ReportIdle(o_, MemoryPerConnection(before, warm, after, warm_clients, o_.clients), mangled_);
  return mangled_ == 0 ? 0 : 1;
}
