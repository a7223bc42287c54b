#pragma once

// Who sends what, and when. Message mode: C clients connect; once every handshake is done, S of
// them send M messages each, either keeping at most W messages in flight or at a fixed rate.
// Every client must receive every message, in each sender's order, byte for byte. Idle mode: C
// clients connect and stay silent; the server's resident memory is read before and after.

#include <cstdint>
#include <string_view>
#include <vector>

#include "client.h"
#include "message_book.h"
#include "options.h"
#include "stats.h"

/// The clients that send, spread over the connection order as panels would be.
std::vector<std::uint32_t> SenderClients(std::uint32_t clients, std::uint32_t senders);

class MessageWorkload final : public ConnectionEvents {
 public:
  /// Marks the senders on `connections` (they present the station key) and listens to them.
  MessageWorkload(const Options& options, Connections& connections);
  ~MessageWorkload();
  MessageWorkload(const MessageWorkload&) = delete;
  MessageWorkload& operator=(const MessageWorkload&) = delete;

  /// Connects every client, sends every message, reports; returns the exit status.
  int Run();

 private:
  void OnText(std::uint32_t client, std::string_view text, std::uint64_t now) override;
  void OnStrayFrame() override { ++stats_.mangled; }
  void OnTimer() override;
  void AfterEvents() override { FlushSenders(); }

  void Settle(std::uint32_t sender, std::size_t index);
  void MarkReady(std::uint32_t sender);
  void FlushSenders();
  void Send(std::uint32_t sender);
  void StartTimer();
  void StopTimer();

  const Options& o_;
  Connections& connections_;
  MessageBook book_;
  DeliveryStats stats_;
  int timer_ = -1;                            // fixed rate: the pace
  std::vector<std::uint32_t> next_expected_;  // per client and sender: the next sequence number due
  std::vector<std::uint32_t> next_seq_;       // per sender: the next sequence number to send
  std::vector<std::uint32_t> in_flight_;      // per sender
  std::vector<std::uint32_t> window_;         // per sender: its share of the window
  std::vector<std::uint32_t> sender_client_;  // per sender: its connection
  std::vector<char> ready_;                   // per sender: listed in ready_list_
  std::vector<std::uint32_t> ready_list_;     // senders with room in their window or due messages
  std::uint64_t sent_total_ = 0;              // fixed rate: messages sent, all senders together
};

class IdleWorkload final : public ConnectionEvents {
 public:
  IdleWorkload(const Options& options, Connections& connections);

  /// Connects every client, lets the server settle, reports its memory; returns the exit status.
  int Run();

 private:
  // Nothing should arrive: whatever does is mangled.
  void OnText(std::uint32_t, std::string_view, std::uint64_t) override { ++mangled_; }
  void OnStrayFrame() override { ++mangled_; }
  void OnTimer() override {}
  void AfterEvents() override {}

  const Options& o_;
  Connections& connections_;
  std::uint64_t mangled_ = 0;
};
