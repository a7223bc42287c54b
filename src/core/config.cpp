#include "core/config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "backplane/redis_address.h"

namespace painel {
namespace {

constexpr std::string_view kSection = "NIMBRA";

/// One setting read as text; an absent key keeps `fallback`.
std::string ReadText(const ProfileSection& ini, std::string_view key, std::string fallback) {
  auto value = ini.Get(key);
  return value ? std::move(*value) : std::move(fallback);
}

/// One size setting: a decimal number from 1 to `limit`. An empty value is refused too: the
/// operator wrote the key, so the default would hide a mistake.
std::size_t ReadSize(const ProfileSection& ini, std::string_view key, std::size_t fallback, std::size_t limit,
                     std::size_t least = 1) {
  const auto value = ini.Get(key);
  if (!value) return fallback;
  std::size_t number = 0;
  const char* end = value->data() + value->size();
  // Digits only: from_chars takes no blanks or sign, and a stray character stops it short of `end`.
  const auto [stop, error] = std::from_chars(value->data(), end, number);
  if (error != std::errc() || stop != end || number < least || number > limit)
    throw ConfigError("PAINEL.INI: \"" + std::string(key) + "\" must be a whole number from " +
                      std::to_string(least) + " to " +
                      std::to_string(limit) + ", not '" + *value + "'");
  return number;
}

/// A feature switch: 0 (off) or 1 (on), nothing else, so that "yes" or "on" is not taken for off.
bool ReadSwitch(const ProfileSection& ini, std::string_view key, bool fallback) {
  const auto value = ini.Get(key);
  if (!value) return fallback;
  if (*value == "0" || *value == "1") return *value == "1";
  throw ConfigError("PAINEL.INI: \"" + std::string(key) + "\" must be 0 or 1, not '" + *value + "'");
}

/// Refused here, at start, so that a typing mistake never leaves a server silently alone. The
/// password is not repeated in the message.
void CheckRedis(const Config& config) {
  if (!config.redis.empty()) {
    try {
      ParseRedisAddress(config.redis);
    } catch (const RedisAddressError& e) {
      throw ConfigError("PAINEL.INI: \"Redis\" must be redis[s]://[[user]:password@]host[:port][/db] or redis-sentinel://[[user]:password@]host[:port][,host[:port]...]/master[/db], not '" +
                        WithoutPassword(config.redis) + "': " + e.what());
    }
  }
  if (config.redis_canal.empty()) throw ConfigError("PAINEL.INI: \"RedisCanal\" must name a channel, not ''");
}

/// "Instancia" as read: 1 to 32 letters, digits, '-' or '_' (or "" for the one of old).
std::string ValidInstanceName(std::string name) {
  const bool valid = name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid)
    throw ConfigError("PAINEL.INI: \"Instancia\" must be 1 to 32 letters, digits, '-' or '_', not '" + name + "'");
  return name;
}

}  // namespace

std::string ReadInstanceName(const std::filesystem::path& file) {
  return ValidInstanceName(ReadProfileString(file, kSection, "Instancia").value_or(""));
}

Config ReadConfig(const std::filesystem::path& file) {
  // The profile functions read an unreadable file as an empty one: every default, silently.
  std::error_code missing;
  if (std::filesystem::exists(file, missing)) {
    if (std::ifstream in(file, std::ios::binary); !in)
      throw ConfigError("PAINEL.INI cannot be read: " + file.string() + ": " +
                        std::generic_category().message(errno));
  } else if (missing) {
    throw ConfigError("PAINEL.INI cannot be read: " + file.string() + ": " + missing.message());
  }
  const ProfileSection ini(file, kSection);
  Config config;  // starts with the defaults, which an absent key keeps
  config.porta = ReadText(ini, "Porta", config.porta);
  config.servidor = ReadText(ini, "Servidor", config.servidor);
  config.certificado = ReadText(ini, "Certificado", config.certificado);
  config.origens = ReadText(ini, "Origens", config.origens);
  config.max_mensagem = ReadSize(ini, "MaxMensagem", config.max_mensagem, kMaxMensagemLimit);
  config.max_fila = ReadSize(ini, "MaxFila", config.max_fila, kMaxFilaLimit);
  config.max_log = ReadSize(ini, "MaxLog", config.max_log, kMaxLogLimit);
  config.max_log_bytes = ReadSize(ini, "MaxLogBytes", config.max_log_bytes, kMaxLogBytesLimit);
  config.metricas = ReadText(ini, "Metricas", config.metricas);
  config.historico = ReadSize(ini, "Historico", config.historico, kHistoricoLimit, 0);
  config.ping = ReadSize(ini, "Ping", config.ping, kPingLimit, 0);
  config.mensagens_por_segundo =
      ReadSize(ini, "MensagensPorSegundo", config.mensagens_por_segundo, kMensagensPorSegundoLimit, 0);
  config.chaves = ReadText(ini, "Chaves", config.chaves);
  config.salas = ReadSize(ini, "Salas", config.salas, 1, 0);
  config.max_salas = ReadSize(ini, "MaxSalas", config.max_salas, kMaxSalasLimit);
  config.redis = ReadText(ini, "Redis", config.redis);
  config.redis_canal = ReadText(ini, "RedisCanal", config.redis_canal);
  config.redis_ca = ReadText(ini, "RedisCA", config.redis_ca);
  // Beside PAINEL.INI when relative, as "Certificado"; an absolute path stays as it is.
  if (!config.redis_ca.empty()) config.redis_ca = (file.parent_path() / config.redis_ca).string();
  config.paginas = ReadSwitch(ini, "Paginas", config.paginas);
  config.operador = ReadText(ini, "Operador", config.operador);
  config.nomes = ReadText(ini, "Nomes", config.nomes);
  config.instancia = ValidInstanceName(ReadText(ini, "Instancia", ""));
  config.ouvir_com_chave = ReadSwitch(ini, "OuvirComChave", config.ouvir_com_chave);
  if (config.ouvir_com_chave && config.chaves.empty())
    throw ConfigError("PAINEL.INI: \"OuvirComChave\" is 1, but \"Chaves\" names no key file: set Chaves, or OuvirComChave=0");
  CheckRedis(config);
  return config;
}

std::filesystem::path CertificateSource(const Config& config, const std::filesystem::path& config_path) {
  if (config.certificado.empty()) return {};
  return config_path.parent_path() / config.certificado;  // an absolute path stays as it is
}

std::filesystem::path KeysSource(const Config& config, const std::filesystem::path& config_path) {
  if (config.chaves.empty()) return {};
  return config_path.parent_path() / config.chaves;
}

std::filesystem::path HandedOverCopy(const std::filesystem::path& source) {
  const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (directory == nullptr || *directory == '\0' || !source.has_filename()) return {};
  // Named after the file, so that a unit written for another file hands over nothing here.
  std::filesystem::path copy = std::filesystem::path(directory) / source.filename();
  std::error_code absent;
  const bool handed_over = std::filesystem::is_regular_file(copy, absent);
  return handed_over ? copy : std::filesystem::path();
}

}  // namespace painel
