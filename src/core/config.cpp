#include "core/config.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace painel {
namespace {

constexpr std::string_view kSection = "NIMBRA";

/// One setting read as text; an absent key keeps `fallback`.
std::string ReadText(const std::filesystem::path& file, std::string_view key, std::string fallback) {
  auto value = ReadProfileString(file, kSection, key);
  return value ? std::move(*value) : std::move(fallback);
}

/// One size setting: a decimal number from 1 to `limit`. An empty value is refused too: the
/// operator wrote the key, so the default would hide a mistake.
std::size_t ReadSize(const std::filesystem::path& file, std::string_view key, std::size_t fallback,
                     std::size_t limit, std::size_t least = 1) {
  const auto value = ReadProfileString(file, kSection, key);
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

}  // namespace

Config ReadConfig(const std::filesystem::path& file) {
  Config config;  // starts with the defaults, which an absent key keeps
  config.porta = ReadText(file, "Porta", config.porta);
  config.servidor = ReadText(file, "Servidor", config.servidor);
  config.certificado = ReadText(file, "Certificado", config.certificado);
  config.origens = ReadText(file, "Origens", config.origens);
  config.max_mensagem = ReadSize(file, "MaxMensagem", config.max_mensagem, kMaxMensagemLimit);
  config.max_fila = ReadSize(file, "MaxFila", config.max_fila, kMaxFilaLimit);
  config.max_log = ReadSize(file, "MaxLog", config.max_log, kMaxLogLimit);
  config.max_log_bytes = ReadSize(file, "MaxLogBytes", config.max_log_bytes, kMaxLogBytesLimit);
  config.metricas = ReadText(file, "Metricas", config.metricas);
  config.historico = ReadSize(file, "Historico", config.historico, kHistoricoLimit, 0);
  config.ping = ReadSize(file, "Ping", config.ping, kPingLimit, 0);
  return config;
}

}  // namespace painel
