#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

/// The command line, checked: every field holds a value the run can use.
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
  bool storm = false;                  // idle, every client connecting at once: the time until all are upgraded
  pid_t server_pid = 0;                // 0: no server figures
  double timeout = 120;                // seconds for the whole run, connecting included
  std::uint32_t connect_parallel = 10; // handshakes at once: stays under a small listen backlog
  double settle = -1;                  // seconds between the last handshake and the reading of the
                                       // server's memory; default 1 in idle mode, 0 with messages
  std::uint32_t sources = 0;           // source addresses 127.0.0.2 and up; 0: the system's choice
  std::string key;                     // station key the senders present; empty: none
  std::string room;                    // the upgrade's path is /<room>; empty: /
  bool tls = false;                    // wss: TLS on every connection
  std::string tls_ca;                  // with TLS: the certificate file the server's must verify
                                       // against (its IP address checked too); empty: not verified
};

/// Reads the command line; bad usage ends the process with status 2 and the usage text.
Options ParseOptions(int argc, char** argv);

/// Prints why and the usage text to stderr and ends the process with status 2.
[[noreturn]] void Usage(const std::string& why);
