#include "service/scm_backend.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/windows_text.h"
#include "service/install_folder.h"
#include "text/text.h"

namespace painel {
namespace {

constexpr DWORD kWaitHintMs = 5000;
/// The account the service runs as: it may listen on any port, read the executable's folder and
/// write to the event log, and has no rights over the machine that LocalSystem would have.
constexpr wchar_t kServiceAccount[] = L"NT AUTHORITY\\LocalService";
constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";

[[noreturn]] void ThrowLastError() { throw ServiceError(SystemErrorText(GetLastError())); }

/// A service-manager handle closed when it goes out of scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {
    if (!handle_) ThrowLastError();
  }
  ~ScHandle() { CloseServiceHandle(handle_); }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

/// A registry key closed when it goes out of scope; empty when it did not open.
class RegKey {
 public:
  RegKey(HKEY parent, const std::wstring& path, REGSAM access) {
    if (RegOpenKeyExW(parent, path.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~RegKey() {
    if (key_) RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

/// The one running service of this process; the SCM's callbacks carry no pointer of ours.
ScmBackend::Session* running = nullptr;

}  // namespace

/// What the service's worker, the dispatcher's handler and Serve share.
struct ScmBackend::Session {
  std::wstring name;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<DWORD> controls;      // handed on by the handler, answered by the worker in order
  int reloads = 0;                 // "paramchange" requests not yet carried out
  bool stop_pending = false;       // reported; Serve returns
  bool released = false;           // every client is closed: the worker may report stopped
  bool dispatcher_ended = false;
  DWORD dispatcher_error = 0;
  std::thread dispatcher;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  SERVICE_STATUS status{};

  void Report(DWORD state) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    const bool settled = state == SERVICE_RUNNING || state == SERVICE_PAUSED;
    status.dwControlsAccepted = settled ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                              SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
                                        : 0;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwWaitHint = kWaitHintMs;
    const bool pending = !settled && state != SERVICE_STOPPED;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    // The service goes on either way; the operator learns why the manager shows a stale state.
    if (!SetServiceStatus(status_handle, &status))
      ReportEventLogError("SetServiceStatus(" + std::to_string(state) + "): " + SystemErrorText(GetLastError()));
  }

  /// The service's worker: answers each control in turn. Paused it does nothing else, which is
  /// all a pause means here: the WebSocket server has threads of its own and goes on serving.
  void Work() {
    std::unique_lock lock(mutex);
    Report(SERVICE_START_PENDING);
    Report(SERVICE_RUNNING);
    for (;;) {
      changed.wait(lock, [this] { return !controls.empty(); });
      const DWORD control = controls.front();
      controls.pop_front();
      switch (control) {
        case SERVICE_CONTROL_PAUSE: Report(SERVICE_PAUSED); break;
        case SERVICE_CONTROL_CONTINUE: Report(SERVICE_RUNNING); break;
        case SERVICE_CONTROL_INTERROGATE: Report(status.dwCurrentState); break;
        case SERVICE_CONTROL_PARAMCHANGE: ++reloads; changed.notify_all(); break;
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
          Report(SERVICE_STOP_PENDING);
          stop_pending = true;
          changed.notify_all();
          changed.wait(lock, [this] { return released; });
          Report(SERVICE_STOPPED);
          return;
      }
    }
  }
};

namespace {

DWORD WINAPI HandleControl(DWORD control, DWORD, void*, void* context) {
  auto* session = static_cast<ScmBackend::Session*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_PARAMCHANGE: {
      // Handed on without waiting: the SCM's dispatcher must never block on the service.
      std::lock_guard lock(session->mutex);
      session->controls.push_back(control);
      session->changed.notify_all();
      return NO_ERROR;
    }
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  ScmBackend::Session* session = running;
  session->status_handle =
      RegisterServiceCtrlHandlerExW(session->name.c_str(), HandleControl, session);
  if (!session->status_handle) {
    ReportEventLogError(SystemErrorText(GetLastError()));
    return;
  }
  session->Work();
}

}  // namespace

std::wstring ServiceKeyPath(std::string_view name) {
  return std::wstring(kServicesKey) + L"\\" + Widen(name);
}

std::wstring ServiceCommandLine(const std::filesystem::path& executable) {
  const std::wstring path = std::filesystem::absolute(executable).wstring();
  return path.find(L' ') == std::wstring::npos ? path : L"\"" + path + L"\"";
}

void ReportEventLogError(std::string_view text) noexcept {
  try {
    const std::wstring source = std::filesystem::path(ExecutablePath()).filename().wstring();
    HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
    if (!log) return;
    const std::wstring message = Widen(ReadableLine(text));  // one entry shows as one line
    const wchar_t* strings[] = {message.c_str()};
    ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  } catch (...) {
    // Out of memory while reporting an error: the error itself is all there was to say.
  }
}

ScmBackend::ScmBackend(std::string name) : name_(std::move(name)) {}

ScmBackend::~ScmBackend() {
  if (!session_) return;
  {
    std::lock_guard lock(session_->mutex);
    session_->released = true;
    session_->changed.notify_all();
  }
  if (session_->dispatcher.joinable()) session_->dispatcher.join();
  running = nullptr;
}

void ScmBackend::RegisterService(const ServiceSettings& settings) {
  CheckInstallFolder(settings.executable);
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  const std::wstring command_line = ServiceCommandLine(settings.executable);
  ScHandle service(CreateServiceW(manager.get(), Widen(settings.name).c_str(),
                                  Widen(settings.display_name).c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command_line.c_str(),
                                  nullptr, nullptr, nullptr,  // no group, tag or dependencies
                                  kServiceAccount, L""));     // this account has no password
}

void ScmBackend::WriteDescription(std::string_view name, std::string_view description) {
  RegKey key(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), KEY_READ | KEY_WRITE);
  if (!key) return;
  const std::wstring value = Widen(description);
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const LSTATUS status = RegSetValueExW(key.get(), L"Description", 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  if (status != ERROR_SUCCESS) throw ServiceError(SystemErrorText(static_cast<DWORD>(status)));
}

std::string ScmBackend::ActivateService(std::string_view) { return {}; }

void ScmBackend::DeleteService(std::string_view name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(OpenServiceW(manager.get(), Widen(name).c_str(), DELETE));
  if (!::DeleteService(service.get())) ThrowLastError();
}

void ScmBackend::RemoveLeftovers(std::string_view name) noexcept {
  try {
    RegKey services(HKEY_LOCAL_MACHINE, kServicesKey, KEY_READ | KEY_WRITE);
    if (!services) return;
    const std::wstring subkey = Widen(name);
    if (RegKey(services.get(), subkey, KEY_READ)) RegDeleteTreeW(services.get(), subkey.c_str());
  } catch (...) {
    // Silent by design: the registration itself is already gone.
  }
}

void ScmBackend::Serve(const std::function<void()>& reload) {
  session_ = std::make_unique<Session>();
  Session& session = *session_;
  session.name = Widen(name_);
  running = &session;
  // The dispatcher gets a thread of its own, so that this one can close every client while the
  // SCM is told that the service stops.
  session.dispatcher = std::thread([&session] {
    SERVICE_TABLE_ENTRYW table[] = {{session.name.data(), ServiceMain}, {nullptr, nullptr}};
    const DWORD error = StartServiceCtrlDispatcherW(table) ? NO_ERROR : GetLastError();
    std::lock_guard lock(session.mutex);
    session.dispatcher_error = error;
    session.dispatcher_ended = true;
    session.changed.notify_all();
  });

  std::unique_lock lock(session.mutex);
  for (;;) {
    session.changed.wait(lock, [&] {
      return session.stop_pending || session.dispatcher_ended || session.reloads > 0;
    });
    if (session.stop_pending) return;
    if (session.dispatcher_ended) {
      const DWORD error = session.dispatcher_error;
      lock.unlock();
      session.dispatcher.join();
      throw ServiceError(SystemErrorText(error ? error : ERROR_SERVICE_NOT_ACTIVE));
    }
    --session.reloads;
    lock.unlock();
    reload();
    lock.lock();
  }
}

}  // namespace painel
