// PAINEL.INI on any bytes: ReadConfig either gives every setting or refuses one number naming key
// and value, and the reader keeps its rules however the file is dressed: an appended section
// never changes a value already found (the first wins), nor do CR LF line ends, a comment line
// in front, or the letter case of the names asked for.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "check.h"
#include "core/config.h"
#include "text/utf8.h"

namespace {

namespace fs = std::filesystem;
using painel::ReadProfileString;

constexpr std::array<std::string_view, 10> kKeys = {"Porta",       "Servidor",  "Certificado", "Origens",
                                                    "MaxMensagem", "MaxFila",   "MaxLog",      "MaxLogBytes",
                                                    "Historico",   "Ping"};
/// The sizes, from kKeys[kFirstSize] on, in the order ReadConfig reads them: least and largest.
constexpr std::size_t kFirstSize = 4;
constexpr std::array<std::pair<std::size_t, std::size_t>, 6> kRanges = {{
    {1, painel::kMaxMensagemLimit},
    {1, painel::kMaxFilaLimit},
    {1, painel::kMaxLogLimit},
    {1, painel::kMaxLogBytesLimit},
    {0, painel::kHistoricoLimit},
    {0, painel::kPingLimit},
}};
using Values = std::array<std::optional<std::string>, kKeys.size()>;

/// The file the reader opens: a file in memory, reached by its /proc path, so that a run leaves
/// nothing behind however libFuzzer ends it.
int IniDescriptor() {
  static const int fd = ::memfd_create("PAINEL.INI", 0);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

const fs::path& IniFile() {
  static const fs::path path = "/proc/self/fd/" + std::to_string(IniDescriptor());
  return path;
}

void Write(std::string_view bytes) {
  FUZZ_CHECK(::ftruncate(IniDescriptor(), 0) == 0);
  FUZZ_CHECK(::pwrite(IniDescriptor(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
}

Values ReadAll(std::string_view bytes) {
  Write(bytes);
  Values values;
  for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = ReadProfileString(IniFile(), "NIMBRA", kKeys[i]);
  return values;
}

std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

/// The number the size setting kKeys[k] must give: digits only, within its range.
std::optional<std::size_t> SizeOf(std::size_t k, std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    if (number > (SIZE_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  const auto [least, largest] = kRanges[k - kFirstSize];
  if (number < least || number > largest) return std::nullopt;
  return number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Values values = ReadAll(bytes);
  const bool utf8 = painel::IsValidUtf8(bytes);
  for (const auto& value : values) {
    if (!value) continue;
    FUZZ_CHECK(CodePoints(*value) <= 2047);
    FUZZ_CHECK(value->find('\n') == std::string::npos);
    FUZZ_CHECK(!utf8 || painel::IsValidUtf8(*value));  // a cut never splits a character
  }
  FUZZ_CHECK(ReadProfileString(IniFile(), "nimbra", "PORTA") == values[0]);
  FUZZ_CHECK(ReadProfileString(IniFile(), "Nimbra", "maxlog") == values[6]);

  // The whole configuration: every setting, or a ConfigError that names the key and the value.
  const painel::Config defaults;
  try {
    const painel::Config config = painel::ReadConfig(IniFile());
    FUZZ_CHECK(config.porta == values[0].value_or(defaults.porta));
    FUZZ_CHECK(config.servidor == values[1].value_or(defaults.servidor));
    FUZZ_CHECK(config.certificado == values[2].value_or(defaults.certificado));
    FUZZ_CHECK(config.origens == values[3].value_or(defaults.origens));
    FUZZ_CHECK(config.max_mensagem == (values[4] ? SizeOf(4, *values[4]) : defaults.max_mensagem));
    FUZZ_CHECK(config.max_fila == (values[5] ? SizeOf(5, *values[5]) : defaults.max_fila));
    FUZZ_CHECK(config.max_log == (values[6] ? SizeOf(6, *values[6]) : defaults.max_log));
    FUZZ_CHECK(config.max_log_bytes == (values[7] ? SizeOf(7, *values[7]) : defaults.max_log_bytes));
    FUZZ_CHECK(config.historico == (values[8] ? SizeOf(8, *values[8]) : defaults.historico));
    FUZZ_CHECK(config.ping == (values[9] ? SizeOf(9, *values[9]) : defaults.ping));
  } catch (const painel::ConfigError& error) {
    const std::string_view what = error.what();
    // No bad size: the error is the backplane's URL or channel, read last.
    bool named = what.find("\"Redis") != std::string_view::npos;
    for (std::size_t k = kFirstSize; k < kKeys.size(); ++k) {
      if (!values[k] || SizeOf(k, *values[k])) continue;
      // what() is a C string: a NUL in the value ends the text there.
      const std::string shown = "'" + values[k]->substr(0, values[k]->find('\0'));
      named = what.find("\"" + std::string(kKeys[k]) + "\"") != std::string_view::npos &&
              what.find(shown) != std::string_view::npos;
      break;  // the first bad one, in the order ReadConfig reads them
    }
    FUZZ_CHECK(named);
  }

  // Lines after the file never change a value found in it; the keys they give are found.
  const Values appended = ReadAll(std::string(bytes) + "\n[NIMBRA]\nPorta=1\nMaxLog=7\n");
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    if (values[k]) FUZZ_CHECK(appended[k] == values[k]);
  }
  FUZZ_CHECK(appended[0] == values[0].value_or("1"));
  FUZZ_CHECK(appended[6] == values[6].value_or("7"));

  // A comment line in front, behind the byte order mark if there is one.
  const std::size_t bom = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::string commented(bytes.substr(0, bom));
  commented.append("; PAINEL.INI = [NIMBRA]\n").append(bytes.substr(bom));
  FUZZ_CHECK(ReadAll(commented) == values);

  // CR LF line ends read as LF ones.
  if (bytes.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (const char c : bytes) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    FUZZ_CHECK(ReadAll(crlf) == values);
  }
  return 0;
}
