#pragma once
// The small types the server shares with whoever answers its plain requests or shows its
// clients: a plain request and its answer, and what monitoring reads of connections and rooms.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace painel {

/// A plain HTTP answer with a body, given by the owner of the server for a path of its own.
struct PlainReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string headers;  // further header lines, each ending in CR LF
};
/// A plain GET or HEAD request that is not an upgrade, for a path that has no fixed answer of its
/// own. Its views last as long as the call.
struct PlainRequest {
  bool head = false;            // HEAD: the answer goes without its body (its length stays)
  std::string_view path;        // decoded, no query
  std::string_view if_none_match;  // the first "If-None-Match" header as sent; "" when absent
  std::string_view host;           // the first "Host" header as sent; "" when absent
  std::string_view authorization{};  // the first "Authorization" header as sent; "" when absent
};

/// One connection as the registry sees it at one moment.
struct ConnectionInfo {
  std::string address;                              // PeerIP()
  std::chrono::system_clock::time_point accepted;   // when the TCP peer was accepted
  bool upgraded = false;                            // the 101 answer is queued
  bool sender = false;                              // admitted as one that may send, or it has sent a
                                                    // text message that was relayed
  std::size_t queued = 0;                           // what its outbound queue costs now (Outbound::Cost)
  std::string room;                                 // the room it joined; "" before the upgrade or rooms off
};
/// One room as monitoring sees it.
struct RoomSample {
  std::string name;  // "" the room without a name
  std::size_t clients = 0;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;    // of frames handed to its clients, replays included
  std::uint64_t entered = 0;  // clients that entered it
};

}  // namespace painel
