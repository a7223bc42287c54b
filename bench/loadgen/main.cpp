// Load generator for a WebSocket broadcast server on loopback: see workload.h for what it runs,
// client.h for how it talks, stats.h and report.h for what it prints.

#include <cstdio>

#include "client.h"
#include "fatal.h"
#include "options.h"
#include "workload.h"

namespace {

int Run(const Options& options) {
  Connections connections(options);
  int status = 0;
  if (options.idle) {
    IdleWorkload workload(options, connections);
    status = workload.Run();
  } else {
    MessageWorkload workload(options, connections);
    status = workload.Run();
  }
  connections.CloseAll();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  try {
    const int status = Run(options);
    std::fflush(stdout);
    return status;
  } catch (const Fatal& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "loadgen: %s\n", e.what());
    return 2;
  }
}
