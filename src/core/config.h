#pragma once
// PAINEL.INI: the call server's only configuration, read-only, section "NIMBRA".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace painel {

/// A setting whose value cannot be used; the text names the key and the value.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads one value with the Windows private-profile functions, or elsewhere by their rules as
/// written out here: section and key compared without regard to case, the first occurrence wins,
/// the value trimmed and stripped of one pair of surrounding quotes, at most 2047 characters.
/// Lines without "=" and comment lines (";") are skipped; a ";" later in a line is part of the
/// value. LF and CR LF line ends and a leading UTF-8 byte order mark are accepted. A missing file,
/// section or key gives std::nullopt; a key with an empty value gives "". (Windows searches only
/// the first section of a name and reads a line without "=" as a key without a value.)
std::optional<std::string> ReadProfileString(const std::filesystem::path& file,
                                             std::string_view section, std::string_view key);

/// One section of a profile file, read once (on Windows, each key is asked of the system's profile
/// functions, which keep the file): Get gives what ReadProfileString gives for the same key.
class ProfileSection {
 public:
  ProfileSection(std::filesystem::path file, std::string_view section);
  std::optional<std::string> Get(std::string_view key) const;

 private:
  std::filesystem::path file_;
  std::string section_;
  std::vector<std::pair<std::string, std::string>> keys_;  // in file order; the first of a name wins
};

/// Every setting of PAINEL.INI, with the defaults an absent key gets.
struct Config {
  std::string porta = "5414";            // converted later, with the server's own error texts
  std::string servidor = "localhost";    // shown by the window only
  std::string certificado;               // PEM file; set means TLS on the port
  std::string origens;                   // comma-separated web origins; empty: any origin
  std::size_t max_mensagem = 16u << 20;  // bytes of one message; larger closes with 1009
  std::size_t max_fila = 64u << 20;      // bytes queued for one slow peer before it is dropped
  std::size_t max_log = 100000;          // log lines kept; the oldest go first
  // Bytes of log text kept; the oldest lines go first, whole. Lines alone would let one client pin
  // MaxLog messages of MaxMensagem bytes each; 32 MiB holds MaxLog ordinary lines of a few hundred
  // bytes, and the window copies the whole log at each refresh, so more would only slow it.
  std::size_t max_log_bytes = 32u << 20;
  std::string metricas;                  // addresses or networks allowed /health and /metrics; empty: off
  std::size_t historico = 0;             // relayed messages replayed to a joining client; 0: off
  std::size_t ping = 0;                  // seconds between server pings; 0: off (TCP keep-alive only)
  std::size_t mensagens_por_segundo = 0;  // text messages one client may send a second (a second's
                                          // worth at once); past it: closed 1008. 0: off
  std::string chaves;                    // file of station keys: only a client with a key may send; empty: off
  std::size_t salas = 0;                 // 1: the upgrade's path names the client's room; 0: one room
  std::size_t max_salas = 100;           // rooms at once (Salas=1); past it an upgrade gets 503
  std::string redis;                     // redis:// URL of the backplane; empty: this server alone
  std::string redis_canal = "nimbra-painel";  // the backplane's stream: one per installation
  std::string redis_ca;                  // rediss://: PEM of the authorities trusted for Redis (beside PAINEL.INI when relative); empty: the system's
  bool paginas = false;                  // the panel and station pages served at /painel and /estacao
  std::string operador;                  // addresses or networks allowed /operador; empty: off
  std::string nomes;                     // host names, besides the machine's own, that /operador and
                                         // /metrics answer under; any address always works
  bool ouvir_com_chave = false;          // with Chaves: a client needs a key to listen too
  std::string instancia;                 // names this installation's service beside others; "" the one of old
};

/// The largest value each size setting takes: far beyond any installation's need, and small
/// enough that a message, a queue or the log can never take the machine's memory or approach the
/// limits of the arithmetic on lengths.
inline constexpr std::size_t kMaxMensagemLimit = std::size_t{1} << 30;  // 1 GiB
inline constexpr std::size_t kMaxFilaLimit = std::size_t{4} << 30;      // 4 GiB
inline constexpr std::size_t kMaxLogLimit = 10000000;                   // lines
inline constexpr std::size_t kMaxLogBytesLimit = std::size_t{4} << 30;  // 4 GiB
inline constexpr std::size_t kHistoricoLimit = 10000;                   // messages
inline constexpr std::size_t kPingLimit = 3600;                         // seconds
inline constexpr std::size_t kMensagensPorSegundoLimit = 1000000;       // messages a second
inline constexpr std::size_t kMaxSalasLimit = 10000;                    // rooms

/// Reads every setting from `file`; throws ConfigError naming the key and the value when a size
/// is not a decimal integer from 1 to its limit (an empty value included: the key was written);
/// Historico, Ping and MensagensPorSegundo take 0 too (off), Salas only 0 or 1; when "Redis" is not a
/// redis:// URL, or when "RedisCanal" is written empty; when Paginas is not 0 or 1. Metricas and
/// Operador are checked where they are parsed (AllowedNetworks). A missing file
/// gives every default; one that is there but cannot be read (a service account without the right
/// to it) throws ConfigError naming the file and the system's reason.
Config ReadConfig(const std::filesystem::path& file);

/// The setting "Instancia" of `file`: "" when absent or empty, else 1 to 32 letters, digits, "-" or
/// "_" (a name safe in a unit's and a Windows service's name); throws ConfigError naming the key
/// and the value otherwise. Read on its own too, so that an install or uninstall run that meets
/// another bad setting still names its own service and never another installation's.
std::string ReadInstanceName(const std::filesystem::path& file);

/// The certificate file that "Certificado" names: a relative path is taken beside PAINEL.INI
/// (`config_path`), whatever the current directory. Empty when no certificate is set.
std::filesystem::path CertificateSource(const Config& config, const std::filesystem::path& config_path);

/// The key file that "Chaves" names, beside PAINEL.INI when relative. Empty when keys are off.
std::filesystem::path KeysSource(const Config& config, const std::filesystem::path& config_path);

/// systemd's copy of `source` handed over with LoadCredential=: the file of the same name in
/// $CREDENTIALS_DIRECTORY, when there is one. That is how a key only root may read reaches the
/// unprivileged service. Empty when there is no such copy.
std::filesystem::path HandedOverCopy(const std::filesystem::path& source);

/// "PAINEL.INI" in the directory of the running executable, whatever the current directory; on
/// Linux throws std::filesystem::filesystem_error when /proc/self/exe cannot be read.
std::filesystem::path ConfigPath();

}  // namespace painel
