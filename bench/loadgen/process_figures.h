#pragma once

#include <sys/types.h>

/// What /proc says about the server process; -1 where it says nothing.
struct ServerFigures {
  long rss_kib = -1;       // resident now
  long peak_rss_kib = -1;  // resident at most, since the process started
  double cpu_s = -1;       // user + system, every thread
};

/// The server's figures now; all unknown when pid is 0 or the process is gone.
ServerFigures ReadServer(pid_t pid);

/// CPU time this process has used, user + system, in seconds.
double OwnCpuSeconds();
