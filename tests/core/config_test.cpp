/*
 * Checks how PAINEL.INI is found, read and turned into a Config. The fixtures write exact bytes to
 * a file in a temporary folder, then call ReadProfileString for the raw text of one key or
 * ReadConfig for the whole set of settings. The raw tests fix the rules for sections, quotes,
 * blanks, comments and length; the ReadConfig tests build on them with defaults, ranges and the
 * exact error texts. Values that cannot be used must raise ConfigError rather than fall back to a
 * default. A last test covers ConfigPath, which does not depend on the fixture's file.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "support/platform.h"
#include "temp_dir.h"

namespace painel {
namespace {

namespace fs = std::filesystem;

/// A private folder for one test's PAINEL.INI, removed afterwards.
class IniFileTest {
 protected:
  /// Writes `bytes` exactly, so line ends and byte order marks reach the reader unchanged.
  void Write(const std::string& bytes) const { testing::WriteText(file_, bytes); }

  // Must stay declared before file_, whose initialiser uses it: members are initialised in the
  // order of declaration.
  testing::TempDir dir_;
  // Only a path until Write is called, which is what the missing-file tests rely on.
  fs::path file_ = dir_ / "PAINEL.INI";
};

// IniFileTest does not derive from ::testing::Test itself because TestWithParam already does; if
// it did, the parameterised fixtures below would end up with two Test bases.
class IniFile : public IniFileTest, public ::testing::Test {};

// ---- ReadProfileString --------------------------------------------------------------------------

/// One file and the value of "Porta" in section "NIMBRA" that it must give; nullopt: not found.
struct Lookup {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores, as GoogleTest requires.
  const char* name;
  std::string file;
  std::optional<std::string> porta;
  /// Windows' own profile functions, which its build uses, read two odd files otherwise.
  std::optional<std::optional<std::string>> porta_on_windows = std::nullopt;
};

/// Failures show the row's name, not its bytes.
void PrintTo(const Lookup& row, std::ostream* os) { *os << row.name; }

class ProfileLookup : public IniFileTest, public ::testing::TestWithParam<Lookup> {};

TEST_P(ProfileLookup, FindsTheValueTheProfileRulesGive) {
  Write(GetParam().file);
  const auto& row = GetParam();
  // The outer optional says whether the row has a Windows result at all, the inner one what that
  // result is. With kAbsentOnWindows the outer is set and the inner empty, so Windows expects
  // nullopt; a row that leaves the field out expects porta on every platform.
  const auto& want = testing::kWindows && row.porta_on_windows ? *row.porta_on_windows : row.porta;
  EXPECT_EQ(ReadProfileString(file_, "NIMBRA", "Porta"), want);
}

const std::optional<std::string> kAbsent;
/// Windows searches only the first section of a name, and takes a line without "=" for the key
/// with no value, which gives the caller's default.
const std::optional<std::optional<std::string>> kAbsentOnWindows{std::in_place, std::nullopt};

// Quotes come off as one matching pair after the blanks around the value are trimmed: ""6000""
// keeps its inner pair, " 6000 " in quotes keeps its blanks, and a lone quote stays, since it
// cannot be both ends of a pair. An empty value still counts as found, so "Porta=" wins over a
// later "Porta=1".
INSTANTIATE_TEST_SUITE_P(
    Files, ProfileLookup,
    ::testing::Values(
        Lookup{"Plain", "[NIMBRA]\nPorta=6000\n", "6000"},
        Lookup{"SectionAndKeyIgnoreCase", "[nImBrA]\nPORTA=6000\n", "6000"},
        Lookup{"FirstKeyWins", "[NIMBRA]\nPorta=1\nporta=2\n", "1"},
        Lookup{"FirstKeyWinsOverLaterSection", "[NIMBRA]\nPorta=1\n[nimbra]\nPorta=2\n", "1"},
        Lookup{"RepeatedSectionIsSearchedToo", "[NIMBRA]\nServidor=x\n[NIMBRA]\nPorta=2\n", "2",
               kAbsentOnWindows},
        Lookup{"OtherSectionsIgnored", "Porta=0\n[OUTRA]\nPorta=1\n[NIMBRA]\nPorta=2\n[X]\nPorta=3\n", "2"},
        Lookup{"KeyOnlyInOtherSection", "[NIMBRA]\nServidor=x\n[OUTRA]\nPorta=1\n", kAbsent},
        Lookup{"KeyBeforeAnySection", "Porta=1\n", kAbsent},
        Lookup{"NoSuchSection", "[OUTRA]\nPorta=1\n", kAbsent},
        Lookup{"KeyIsNotAPrefixMatch", "[NIMBRA]\nPortas=1\nPort=2\n", kAbsent},
        Lookup{"NamesAndValueTrimmed", "  [ NIMBRA ]  \n \t Porta \t= \t6000 \t\n", "6000"},
        Lookup{"DoubleQuotesRemovedBlanksInsideKept", "[NIMBRA]\nPorta=\" 6000 \"\n", " 6000 "},
        Lookup{"SingleQuotesRemoved", "[NIMBRA]\nPorta='6000'\n", "6000"},
        Lookup{"OnlyOnePairRemoved", "[NIMBRA]\nPorta=\"\"6000\"\"\n", "\"6000\""},
        Lookup{"MismatchedQuotesKept", "[NIMBRA]\nPorta=\"6000'\n", "\"6000'"},
        Lookup{"LoneQuoteKept", "[NIMBRA]\nPorta=\"\n", "\""},
        Lookup{"QuotedEmpty", "[NIMBRA]\nPorta=\"\"\n", ""},
        Lookup{"EmptyValueIsNotAbsent", "[NIMBRA]\nPorta=\nPorta=1\n", ""},
        Lookup{"BlankValueIsEmpty", "[NIMBRA]\nPorta=  \t\n", ""},
        Lookup{"EqualsSignInValueKept", "[NIMBRA]\nPorta=a=b\n", "a=b"},
        Lookup{"SemicolonInValueKept", "[NIMBRA]\nPorta=6000 ; old: 5414\n", "6000 ; old: 5414"},
        Lookup{"CommentLinesSkipped", "[NIMBRA]\n;Porta=1\n  ; Porta=2\nPorta=3\n", "3"},
        Lookup{"LinesWithoutEqualsSkipped", "[NIMBRA]\nPorta\nPorta 6000\nPorta=3\n", "3",
               kAbsentOnWindows},
        Lookup{"CrLfLineEnds", "[NIMBRA]\r\nServidor=x\r\nPorta=6000\r\n", "6000"},
        Lookup{"ByteOrderMarkIgnored", "\xEF\xBB\xBF[NIMBRA]\nPorta=6000\n", "6000"},
        Lookup{"NoFinalLineEnd", "[NIMBRA]\nPorta=6000", "6000"},
        Lookup{"EmptyFile", "", kAbsent}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(IniFile, MissingFileGivesNothing) {
  EXPECT_EQ(ReadProfileString(file_, "NIMBRA", "Porta"), std::nullopt);
}

// The limit counts characters, not bytes, and applies after the quotes are removed. Were the
// quoted value cut first, its opening quote would use up one place and have no partner left to be
// removed with.
TEST_F(IniFile, LongValuesAreCutTo2047Characters) {
  Write("[NIMBRA]\nPlain=" + std::string(3000, 'a') + "\nQuoted=\"" + std::string(3000, 'b') +
        "\"\nAccented=" + [] {
          std::string e;
          for (int i = 0; i < 3000; ++i) e += "\xC3\xA9";  // é: two bytes, one character
          return e;
        }() + "\n");
  EXPECT_EQ(ReadProfileString(file_, "NIMBRA", "Plain"), std::string(2047, 'a'));
  EXPECT_EQ(ReadProfileString(file_, "NIMBRA", "Quoted"), std::string(2047, 'b'));
  // The 3000 accented characters take 6000 bytes. Keeping 2047 of them gives 4094 bytes, where a
  // cut by bytes would stop at 2047, in the middle of a character.
  const auto accented = ReadProfileString(file_, "NIMBRA", "Accented");
  // Has to end the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->size(), 2 * 2047u) << "a character was split or dropped";
}

// The edge of the cut: a value right at the limit must not lose its last character.
TEST_F(IniFile, ValueOfExactly2047CharactersIsKeptWhole) {
  Write("[NIMBRA]\nPorta=" + std::string(2047, 'a') + "\n");
  EXPECT_EQ(ReadProfileString(file_, "NIMBRA", "Porta"), std::string(2047, 'a'));
}

// ---- ReadConfig ---------------------------------------------------------------------------------

TEST_F(IniFile, MissingFileGivesEveryDefault) {
  // The numbers the settings table documents, written out: not the struct the reader starts from.
  const Config config = ReadConfig(file_);
  // The port is held as text here, so reading the file does not check that it is a number.
  EXPECT_EQ(config.porta, "5414");
  EXPECT_EQ(config.servidor, "localhost");
  EXPECT_EQ(config.certificado, "");
  EXPECT_EQ(config.origens, "");
  EXPECT_EQ(config.max_mensagem, 16777216u);
  EXPECT_EQ(config.max_fila, 67108864u);
  EXPECT_EQ(config.max_log, 100000u);
  EXPECT_EQ(config.max_log_bytes, 33554432u);
  EXPECT_EQ(config.metricas, "");  // off
  EXPECT_EQ(config.historico, 0u);  // off
  EXPECT_EQ(config.ping, 0u);       // off
  EXPECT_EQ(config.mensagens_por_segundo, 0u);  // off
  EXPECT_EQ(config.redis, "");  // no backplane: this server alone
  EXPECT_EQ(config.redis_canal, "nimbra-painel");
  EXPECT_FALSE(config.paginas);      // off
  EXPECT_EQ(config.operador, "");    // off
}

TEST_F(IniFile, EverySettingIsRead) {
  // Mixes letter cases, quoted numbers and CRLF line ends on purpose, so that ReadConfig is seen
  // to follow the same rules as ReadProfileString. The values differ from the defaults, so a key
  // that was not read shows up as a mismatch.
  Write(
      "[nimbra]\r\n"
      "porta=6000\r\n"
      "SERVIDOR=painel.local\r\n"
      "Certificado=\"/etc/nimbra painel/cert.pem\"\r\n"
      "Origens=https://a.example, https://b.example\r\n"
      "MaxMensagem=1024\r\n"
      "MaxFila=2048\r\n"
      "MaxLog='10'\r\n"
      "MaxLogBytes=4096\r\n"
      "METRICAS=127.0.0.1, 10.0.0.0/8\r\n"
      "historico=25\r\n"
      "Ping=\"30\"\r\n"
      "MensagensPorSegundo=40\r\n"
      "Chaves=chaves.txt\r\n"
      "Salas=1\r\n"
      "MaxSalas=250\r\n"
      "Redis=redis://:pw@10.0.0.20:6380/1\r\n"
      "RedisCanal=clinica-norte\r\n"
      "RedisCA=redis-ca.pem\r\n"
      "paginas=1\r\n"
      "Operador=192.168.0.0/24\r\n");
  const Config config = ReadConfig(file_);
  EXPECT_EQ(config.porta, "6000");
  EXPECT_EQ(config.servidor, "painel.local");
  EXPECT_EQ(config.certificado, "/etc/nimbra painel/cert.pem");
  EXPECT_EQ(config.origens, "https://a.example, https://b.example");
  EXPECT_EQ(config.max_mensagem, 1024u);
  EXPECT_EQ(config.max_fila, 2048u);
  EXPECT_EQ(config.max_log, 10u);
  EXPECT_EQ(config.max_log_bytes, 4096u);
  EXPECT_EQ(config.metricas, "127.0.0.1, 10.0.0.0/8");
  EXPECT_EQ(config.historico, 25u);
  EXPECT_EQ(config.ping, 30u);
  EXPECT_EQ(config.mensagens_por_segundo, 40u);
  // Expected back just as written although it is relative, unlike redis_ca below, which is joined
  // to the folder of the INI file.
  EXPECT_EQ(config.chaves, "chaves.txt");
  EXPECT_EQ(config.salas, 1u);
  EXPECT_EQ(config.max_salas, 250u);
  // The password stays in the stored value; it is masked only in the error text, as the test of a
  // bad Redis address shows.
  EXPECT_EQ(config.redis, "redis://:pw@10.0.0.20:6380/1");
  EXPECT_EQ(config.redis_canal, "clinica-norte");
  EXPECT_EQ(fs::path(config.redis_ca), dir_ / "redis-ca.pem");  // beside PAINEL.INI, as it is relative
  EXPECT_TRUE(config.paginas);
  EXPECT_EQ(config.operador, "192.168.0.0/24");
}

TEST_F(IniFile, PaginasTakesOnlyZeroOrOne) {
  for (const std::string value : {"0", "1"}) {
    Write("[NIMBRA]\nPaginas=" + value + "\n");
    EXPECT_EQ(ReadConfig(file_).paginas, value == "1");
  }
  // The text must match exactly: "01" and "1x" are refused though a lenient number parser would
  // read both as 1. A key written with no value is refused too, not taken as the default.
  for (const std::string value : {"", "yes", "on", "2", "1x", "01"}) {
    Write("[NIMBRA]\nPaginas=" + value + "\n");
    try {
      ReadConfig(file_);
      // ADD_FAILURE lets the loop go on to the remaining values, where FAIL would leave the test
      // at the first one accepted.
      ADD_FAILURE() << "Paginas=" << value << " accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.what(), "PAINEL.INI: \"Paginas\" must be 0 or 1, not '" + value + "'");
    }
  }
}

// The upper bounds are inclusive. Taking them from the constants keeps this true when a limit is
// changed, but the over-limit rows of the BadSize table are literals and must then be moved by
// hand.
TEST_F(IniFile, EachSizeTakesItsLimit) {
  Write("[NIMBRA]\nMaxMensagem=" + std::to_string(kMaxMensagemLimit) +
        "\nMaxFila=" + std::to_string(kMaxFilaLimit) + "\nMaxLog=" + std::to_string(kMaxLogLimit) +
        "\nMaxLogBytes=" + std::to_string(kMaxLogBytesLimit) + "\n");
  const Config config = ReadConfig(file_);
  EXPECT_EQ(config.max_mensagem, kMaxMensagemLimit);
  EXPECT_EQ(config.max_fila, kMaxFilaLimit);
  EXPECT_EQ(config.max_log, kMaxLogLimit);
  EXPECT_EQ(config.max_log_bytes, kMaxLogBytesLimit);
}

TEST_F(IniFile, OperationsSettingsAreOffUnlessWritten) {
  Write("[NIMBRA]\nServidor=x\n");
  Config off = ReadConfig(file_);
  EXPECT_EQ(off.metricas, "");
  EXPECT_EQ(off.historico, 0u);
  EXPECT_EQ(off.ping, 0u);
  EXPECT_EQ(off.chaves, "");
  EXPECT_EQ(off.salas, 0u);
  // The bound on rooms has a default of its own even while Salas is 0.
  EXPECT_EQ(off.max_salas, 100u);
  Write("[NIMBRA]\nHistorico=0\nPing=0\n");  // 0 written is off too, not a bad value
  Config zero = ReadConfig(file_);
  EXPECT_EQ(zero.historico, 0u);
  EXPECT_EQ(zero.ping, 0u);
  // Historico and Ping are at their largest accepted values here: the BadSize table refuses 10001
  // and 3601.
  Write("[NIMBRA]\nMetricas=127.0.0.1, ::1\nHistorico=10000\nPing=3600\n");
  Config on = ReadConfig(file_);
  EXPECT_EQ(on.metricas, "127.0.0.1, ::1");
  EXPECT_EQ(on.historico, 10000u);
  EXPECT_EQ(on.ping, 3600u);
}

TEST_F(IniFile, AnEmptyRedisIsNoBackplaneButABadOneIsRefusedWithoutItsPassword) {
  Write("[NIMBRA]\nRedis=\n");
  EXPECT_EQ(ReadConfig(file_).redis, "");
  // 99999 is above the highest port, 65535, so the address is refused although its form is right.
  Write("[NIMBRA]\nRedis=redis://:segredo@h:99999\n");
  try {
    ReadConfig(file_);
    ADD_FAILURE() << "a port out of range was taken";
  } catch (const ConfigError& e) {
    // The whole text is compared, so the password must appear as *** while the host and port stay
    // readable for the operator.
    EXPECT_EQ(std::string(e.what()),
              "PAINEL.INI: \"Redis\" must be redis[s]://[[user]:password@]host[:port][/db] or redis-sentinel://[[user]:password@]host[:port][,host[:port]...]/master[/db], not 'redis://:***@h:99999': "
              "the port must be a number from 1 to 65535");
  }
  // Leaving Redis empty turns the feature off, but once it is set an empty channel is an error.
  Write("[NIMBRA]\nRedis=redis://h\nRedisCanal=\n");
  EXPECT_THROW(ReadConfig(file_), ConfigError);
}

TEST_F(IniFile, EmptyTextSettingsStayEmpty) {
  // The port conversion, not the reader, must refuse an empty port with its own text.
  Write("[NIMBRA]\nPorta=\nServidor=\n");
  // A key written with no value is not the same as a missing one: Servidor stays "" here and does
  // not become "localhost".
  const Config config = ReadConfig(file_);
  EXPECT_EQ(config.porta, "");
  EXPECT_EQ(config.servidor, "");
}

/// A size setting the operator wrote but the server cannot use.
struct BadSize {
  const char* name;
  const char* key;
  // Goes into the file and into the expected message unchanged, so a row must not have outer
  // blanks or quotes: the reader would strip them and the texts would differ.
  std::string value;
  std::size_t limit;  // named by the error
  // Rows for settings where 0 is a valid value, Historico, Ping and Salas, set this to 0; the
  // others start at 1.
  std::size_t least = 1;
};

/// Failures show the setting, not the bytes of the row.
void PrintTo(const BadSize& row, std::ostream* os) { *os << row.key << '=' << row.value; }

class BadSizeSetting : public IniFileTest, public ::testing::TestWithParam<BadSize> {};

TEST_P(BadSizeSetting, IsRefusedNamingKeyAndValue) {
  const BadSize& row = GetParam();
  Write("[NIMBRA]\nServidor=x\n" + std::string(row.key) + "=" + row.value + "\n");
  try {
    ReadConfig(file_);
    FAIL() << row.key << "=" << row.value << " accepted";
  } catch (const ConfigError& e) {
    // For the row "Letters" this gives: "MaxFila" must be a whole number from 1 to the value of
    // kMaxFilaLimit, not 'abc'.
    EXPECT_EQ(e.what(), "PAINEL.INI: \"" + std::string(row.key) + "\" must be a whole number from " +
                            std::to_string(row.least) + " to " +
                            std::to_string(row.limit) + ", not '" + row.value + "'");
  }
}

// Some numbers are picked for how they could slip through. 4294967297 is 2^32 + 1 and would turn
// into 1 if stored in 32 bits. 18446744073709551611 is 2^64 - 5, so it fits in 64 bits, but adding
// a few bytes to it would wrap round to a small number. The "Overflow" row does not fit in 64 bits
// at all.
INSTANTIATE_TEST_SUITE_P(
    Values, BadSizeSetting,
    ::testing::Values(BadSize{"Letters", "MaxFila", "abc", kMaxFilaLimit},
                      BadSize{"Empty", "MaxLog", "", kMaxLogLimit},
                      BadSize{"Zero", "MaxLog", "0", kMaxLogLimit},
                      BadSize{"Negative", "MaxFila", "-5", kMaxFilaLimit},
                      BadSize{"PlusSign", "MaxFila", "+5", kMaxFilaLimit},
                      BadSize{"TrailingUnit", "MaxFila", "64M", kMaxFilaLimit},
                      BadSize{"Hex", "MaxLog", "0x10", kMaxLogLimit},
                      BadSize{"Fraction", "MaxLog", "1.5", kMaxLogLimit},
                      BadSize{"BlankInside", "MaxFila", "1 000", kMaxFilaLimit},
                      BadSize{"Overflow", "MaxFila", "99999999999999999999999", kMaxFilaLimit},
                      BadSize{"MessageOverItsLimit", "MaxMensagem", "1073741825", kMaxMensagemLimit},
                      BadSize{"MessageNearTheWrap", "MaxMensagem", "18446744073709551611", kMaxMensagemLimit},
                      BadSize{"QueueOverItsLimit", "MaxFila", "4294967297", kMaxFilaLimit},
                      BadSize{"LogOverItsLimit", "MaxLog", "10000001", kMaxLogLimit},
                      BadSize{"LogBytesZero", "MaxLogBytes", "0", kMaxLogBytesLimit},
                      BadSize{"LogBytesWithUnit", "MaxLogBytes", "32MiB", kMaxLogBytesLimit},
                      BadSize{"LogBytesOverItsLimit", "MaxLogBytes", "4294967297", kMaxLogBytesLimit},
                      BadSize{"HistoryNegative", "Historico", "-1", kHistoricoLimit, 0},
                      BadSize{"HistoryEmpty", "Historico", "", kHistoricoLimit, 0},
                      BadSize{"HistoryOverItsLimit", "Historico", "10001", kHistoricoLimit, 0},
                      BadSize{"PingWithUnit", "Ping", "30s", kPingLimit, 0},
                      BadSize{"PingOverItsLimit", "Ping", "3601", kPingLimit, 0},
                      BadSize{"RoomsTwo", "Salas", "2", 1, 0},
                      BadSize{"RoomsWord", "Salas", "sim", 1, 0},
                      BadSize{"MaxRoomsZero", "MaxSalas", "0", kMaxSalasLimit},
                      BadSize{"MaxRoomsOverItsLimit", "MaxSalas", "10001", kMaxSalasLimit}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- ConfigPath ---------------------------------------------------------------------------------

TEST_F(IniFile, ConfigPathLiesBesideTheExecutableWhateverTheCurrentDirectory) {
  const fs::path before = ConfigPath();
  const fs::path cwd = fs::current_path();
  // The current directory belongs to the whole process, so it is changed only for the one call in
  // between.
  fs::current_path(dir_.path());
  const fs::path after = ConfigPath();
  // Put back before the checks, so that a failed one cannot leave later tests in a folder that is
  // about to be removed.
  fs::current_path(cwd);
  EXPECT_EQ(before, after);
  EXPECT_TRUE(before.is_absolute());
  EXPECT_EQ(before.filename(), "PAINEL.INI");
  // Looks for the test's own executable beside the INI path instead of comparing folder names, so
  // another spelling of the same folder still passes.
  EXPECT_TRUE(fs::exists(before.parent_path() / testing::ThisExecutable().filename()));
}

}  // namespace
}  // namespace painel
