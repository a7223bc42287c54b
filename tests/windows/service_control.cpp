// Sends one control to a Windows service and prints the state it reports, for tests: Wine's "sc"
// has no pause or continue.
//
//   service_control NAME query|pause|continue|stop|paramchange
// Prints STOPPED, START_PENDING, STOP_PENDING, RUNNING, CONTINUE_PENDING, PAUSE_PENDING or PAUSED;
// exit code 0, or 1 with the system's error number.

#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: service_control NAME query|pause|continue|stop|paramchange\n", stderr);
    return 2;
  }
  struct Verb {
    const char* name;
    DWORD control;  // 0: only query
    DWORD access;
  };
  static const Verb kVerbs[] = {
      {"query", 0, 0},
      {"pause", SERVICE_CONTROL_PAUSE, SERVICE_PAUSE_CONTINUE},
      {"continue", SERVICE_CONTROL_CONTINUE, SERVICE_PAUSE_CONTINUE},
      {"paramchange", SERVICE_CONTROL_PARAMCHANGE, SERVICE_PAUSE_CONTINUE},
      {"stop", SERVICE_CONTROL_STOP, SERVICE_STOP},
  };
  const Verb* verb = nullptr;
  for (const auto& v : kVerbs)
    if (std::strcmp(argv[2], v.name) == 0) verb = &v;
  if (!verb) {
    std::fprintf(stderr, "unknown verb %s\n", argv[2]);
    return 2;
  }
  const DWORD control = verb->control;
  const DWORD access = SERVICE_QUERY_STATUS | verb->access;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, argv[1], access) : nullptr;
  SERVICE_STATUS status{};
  const bool ok = service && (control ? ControlService(service, control, &status)
                                      : QueryServiceStatus(service, &status));
  if (!ok) {
    std::fprintf(stderr, "error %lu\n", GetLastError());
    return 1;
  }
  static const char* const kStates[] = {"?", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                                        "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  std::printf("%s\n", status.dwCurrentState < 8 ? kStates[status.dwCurrentState] : "?");
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}
