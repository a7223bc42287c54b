#include "service/systemd_backend.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <streambuf>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "service/install_folder.h"

extern char** environ;

namespace painel {
namespace {

constexpr const char* kUnitDirVariable = "PAINEL_UNIT_DIR";
constexpr const char* kTrustedDirVariable = "PAINEL_TRUSTED_DIR";
constexpr const char* kDescriptionDropIn = "description.conf";

std::string ErrorText(int error) { return std::generic_category().message(error); }

/// ServiceError for a failed call on `path`, with the system's text for `error`.
ServiceError PathError(const std::filesystem::path& path, int error) {
  return ServiceError(path.string() + ": " + ErrorText(error));
}

bool HasControlCharacter(std::string_view text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

/// A text as a unit setting's value: specifiers are expanded in most settings, so "%" is doubled.
std::string UnitValue(std::string_view text) {
  if (HasControlCharacter(text)) throw ServiceError("a unit setting cannot hold control characters: '" + std::string(text) + "'");
  std::string value;
  for (const char c : text) {
    value += c;
    if (c == '%') value += '%';
  }
  return value;
}

/// Writes `text` to `path`; with `exclusive`, a file that exists already is an error and the file
/// is never half written: what was created is removed again on failure.
void WriteFile(const std::filesystem::path& path, std::string_view text, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) throw PathError(path, errno);
  int error = 0;
  for (std::size_t done = 0; done < text.size() && error == 0;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n >= 0)
      done += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      error = errno;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    throw PathError(path, error);
  }
}

/// A line buffer for an unbuffered stream that puts `prefix` before every line it passes on.
class LinePrefixBuffer final : public std::streambuf {
 public:
  LinePrefixBuffer(std::streambuf* target, std::string prefix) : target_(target), prefix_(std::move(prefix)) {}

 protected:
  int overflow(int ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    if (at_line_start_ &&
        target_->sputn(prefix_.data(), static_cast<std::streamsize>(prefix_.size())) !=
            static_cast<std::streamsize>(prefix_.size()))
      return traits_type::eof();
    at_line_start_ = traits_type::to_char_type(ch) == '\n';
    return target_->sputc(traits_type::to_char_type(ch));
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  std::string prefix_;
  bool at_line_start_ = true;
};

/// true when standard error is the stream that systemd connected to the journal.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

}  // namespace

SystemdOptions SystemdOptionsFromEnvironment() {
  SystemdOptions options;
  if (const char* dir = std::getenv(kUnitDirVariable); dir != nullptr && *dir != '\0') {
    options.unit_dir = dir;
    if (const char* trusted = std::getenv(kTrustedDirVariable); trusted != nullptr) options.trusted_dir = trusted;
    options.unmanaged_reason = std::string(kUnitDirVariable) + " is set, so systemctl was not run";
    return options;
  }
  std::error_code ignored;
  options.manage = std::filesystem::is_directory("/run/systemd/system", ignored);
  if (!options.manage) options.unmanaged_reason = "systemd does not run on this machine, so the unit is not enabled";
  return options;
}

std::string ExecStartValue(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  // systemd refuses to run such names, so a unit carrying one would never start.
  if (!executable.is_absolute() || HasControlCharacter(path) ||
      path.find_first_of("\"'\\") != std::string::npos)
    throw ServiceError("systemd cannot start an executable by the path '" + path +
                       "'; move it to a path without quotes, backslashes or control characters");
  std::string value = UnitValue(path);
  if (value.find(' ') != std::string::npos) value = '"' + value + '"';
  return value;
}

namespace {

/// The line that hands `file` (the `what` of PAINEL.INI) over to the service; none for no file.
std::string CredentialLine(const std::filesystem::path& file, std::string_view what) {
  if (file.empty()) return {};
  const std::string id = file.filename().string();
  // The name of systemd's copy is the file's own name: the service finds it by the setting.
  const bool plain = !id.empty() && id != "." && id != ".." &&
                     id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789._-") == std::string::npos;
  if (!plain || !file.is_absolute())
    throw ServiceError("systemd cannot hand over the " + std::string(what) + " '" + file.string() +
                       "'; give it an absolute path whose file name holds only letters, digits, '.', '-' and '_'");
  // systemd refuses a path with "." or ".." in it; the file is read as root, so links are fine.
  return "LoadCredential=" + id + ":" + UnitValue(file.lexically_normal().string()) + "\n";
}

/// The lines that hand the certificate and the key file over; none when neither is set.
std::string CredentialLines(const ServiceSettings& settings) {
  if (!settings.certificate.empty() && !settings.keys.empty() &&
      settings.certificate.filename() == settings.keys.filename())
    throw ServiceError("systemd cannot hand over both the certificate '" + settings.certificate.string() +
                       "' and the key file '" + settings.keys.string() +
                       "': the service finds each by its file name, and theirs is the same; rename one");
  const std::string lines = CredentialLine(settings.certificate, "certificate") +
                            CredentialLine(settings.keys, "key file");
  if (lines.empty()) return {};
  return "# The certificate and the station keys, read by systemd as root and handed over as the\n"
         "# service's own copies: a file only root may read stays so.\n" + lines;
}

}  // namespace

std::string UnitFileText(const ServiceSettings& settings) {
  return "# Written by nimbra-painel /INSTALL; nimbra-painel /UNINSTALL removes it.\n"
         "[Unit]\n"
         "Description=" + UnitValue(settings.display_name) + "\n"
         // Stopped before the network goes down, so every client gets its close frame.
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + ExecStartValue(settings.executable) + "\n"
         // A renewed certificate is read on SIGHUP, without dropping a single panel.
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "Restart=on-failure\n"
         // A port in use may be freed later: try again at a pace that never hits the start limit.
         "RestartSec=5\n"
         + CredentialLines(settings) +
         "\n"
         "# The server reads PAINEL.INI and its certificate and listens on one port: it runs with\n"
         "# nothing more. A user of its own for each run, which owns no file; every file read-only.\n"
         "DynamicUser=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "PrivateMounts=yes\n"
         "UMask=0077\n"
         "# Only a port below 1024 needs a right, and only that one is kept.\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         "ProtectHostname=yes\n"
         "ProtectClock=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "# IPv4 and IPv6 for the clients and the backplane, AF_UNIX for sd_notify.\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "RemoveIPC=yes\n"
         "KeyringMode=private\n"
         "DevicePolicy=closed\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged @resources\n"
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

SystemdBackend::SystemdBackend(SystemdOptions options) : options_(std::move(options)) {}

std::filesystem::path SystemdBackend::UnitPath(std::string_view name) const {
  return options_.unit_dir / (std::string(name) + ".service");
}

std::filesystem::path SystemdBackend::DropInDir(std::string_view name) const {
  return options_.unit_dir / (std::string(name) + ".service.d");
}

void SystemdBackend::RegisterService(const ServiceSettings& settings) {
  CheckInstallFolder(settings.executable, options_.trusted_dir);
  WriteFile(UnitPath(settings.name), UnitFileText(settings), /*exclusive=*/true);
}

void SystemdBackend::WriteDescription(std::string_view name, std::string_view description) {
  struct stat st {};
  if (::lstat(UnitPath(name).c_str(), &st) != 0) {
    if (errno == ENOENT) return;  // no unit, nothing to describe
    throw PathError(UnitPath(name), errno);
  }
  const auto dir = DropInDir(name);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw PathError(dir, errno);
  // X- keys are kept by systemd without a warning; the comment is what an operator reads.
  WriteFile(dir / kDescriptionDropIn,
            "# " + UnitValue(description) + "\n[Unit]\nX-Description=" + UnitValue(description) + "\n",
            /*exclusive=*/false);
}

std::string SystemdBackend::ActivateService(std::string_view name) {
  const std::string unit = std::string(name) + ".service";
  if (!options_.manage) return "Unit " + UnitPath(name).string() + " written; " + options_.unmanaged_reason + ".";
  Systemctl("daemon-reload");
  Systemctl("enable", unit);
  return "Unit " + UnitPath(name).string() + " enabled; `systemctl start " + unit + "` starts it now.";
}

void SystemdBackend::DeleteService(std::string_view name) {
  const auto unit = UnitPath(name);
  struct stat st {};
  if (::lstat(unit.c_str(), &st) != 0) throw PathError(unit, errno);
  if (options_.manage) Systemctl("disable", std::string(name) + ".service");
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) throw PathError(unit, errno);
  if (options_.manage) Systemctl("daemon-reload");
}

void SystemdBackend::RemoveLeftovers(std::string_view name) noexcept {
  std::error_code ignored;  // nothing left, or nothing we may remove: either way nothing to report
  std::filesystem::remove_all(DropInDir(name), ignored);
}

void SystemdBackend::Serve(const std::function<void()>& reload) {
  // Without NOTIFY_SOCKET (started by hand) sd_notify does nothing and returns 0.
  if (const int r = sd_notify(0, "READY=1"); r < 0) throw ServiceError("sd_notify READY=1: " + ErrorText(-r));
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  int signal = 0;
  while (sigwait(&stop_signals, &signal) != 0 || signal == SIGHUP) {
    if (signal == SIGHUP) {
      sd_notify(0, "RELOADING=1");
      reload();
      sd_notify(0, "READY=1");
      signal = 0;
    }
  }
  // A failure here changes nothing: systemd learns of the stop from the exit as well.
  sd_notify(0, "STOPPING=1");
}

void SystemdBackend::Systemctl(std::string_view verb, std::string_view unit) const {
  std::vector<std::string> args{options_.systemctl, std::string(verb)};
  if (!unit.empty()) args.emplace_back(unit);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::string command = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) command += " " + args[i];

  // systemctl gets the default signal dispositions and mask, not the server's: without them it
  // would run with SIGTERM blocked, so it is not started at all when they cannot be set.
  posix_spawnattr_t attr;
  if (const int error = posix_spawnattr_init(&attr); error != 0)
    throw ServiceError(command + ": posix_spawnattr_init: " + ErrorText(error));
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int spawn_error = posix_spawnattr_setsigmask(&attr, &none);
  if (spawn_error == 0) spawn_error = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (spawn_error == 0)
    spawn_error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  if (spawn_error == 0) spawn_error = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);  // fails only for an attribute object that was never made
  if (spawn_error != 0) throw ServiceError(command + ": " + ErrorText(spawn_error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw ServiceError(command + ": " + ErrorText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) throw ServiceError(command + " ended with exit code " + std::to_string(WEXITSTATUS(status)));
  throw ServiceError(command + " ended by signal " + std::to_string(WTERMSIG(status)));
}

void BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  // Unblocked, a stop signal would end the process at once: no close frame, no last lines.
  if (const int error = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); error != 0)
    throw ServiceError("The stop signals cannot be blocked: " + ErrorText(error));
}

void TagErrorsForJournal(std::ostream& err) {
  if (!StderrIsJournal()) return;
  // Lives as long as the process: the stream may be written to until the very end.
  static LinePrefixBuffer* buffer = new LinePrefixBuffer(err.rdbuf(), "<3>");
  err.rdbuf(buffer);
}

}  // namespace painel
