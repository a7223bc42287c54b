/*
 * Runs key file texts through the parser, the key lookups and the keyring that serves them from
 * disk, and checks the answer for each kind of caller. Text goes through StationKeys::Parse, which
 * gives a set of keys or throws ConfigError; Find, FindOperator and Allows then query that set.
 * StationKeyring does the same from a file: Load comes first, and Admit and Opener answer from
 * what it read. ModeProblem is tested on its own with plain mode numbers. The tests share three
 * valid keys that differ in length and content.
 */
#include "core/station_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "temp_dir.h"

namespace painel {
namespace {

// 32 characters is the shortest key that parses, so cutting even one character off makes it
// invalid.
const std::string kKeyA = "0f3a9c1e5b7d2f4a6c8e0b1d3f5a7c9e";  // 32 hex characters
// Mixes capitals, small letters, digits, '-' and '_', which covers each kind of character a key
// may hold.
const std::string kKeyB = "Zm9vYmFyLWJhei1xdXV4LWNvcmdlLWdyYXVsdA-_";
// 256 characters is the longest key that parses; the LongKey row below uses 257 and is refused.
const std::string kKeyC(256, 'k');

/// The error text of parsing `text`; "" when it parses.
std::string ErrorOf(const std::string& text) {
  // Only ConfigError is caught, so an exception of another type fails the calling test instead of
  // passing for a parse error.
  try {
    StationKeys::Parse(text, "Chaves: /etc/painel/chaves.txt");
  } catch (const ConfigError& e) {
    return e.what();
  }
  return {};
}

// One text mixes a byte order mark, both comment signs, an empty line, CRLF and LF ends, and a
// last line with no end at all; spaces around "=" are optional and a tab may come before the
// rooms.
TEST(StationKeysParse, ReadsNamesKeysAndRoomsWhateverTheLineEnds) {
  const StationKeys keys = StationKeys::Parse(
      "\xEF\xBB\xBF; the clinic's stations\r\n"
      "# one a line\n"
      "\n"
      "recepcao-1 = " + kKeyA + " triagem, consultorios\r\n"
      "  medico.2=" + kKeyB + "\tconsultorios,/\n"
      "totem_3 = " + kKeyC,
      "Chaves: x");
  ASSERT_EQ(keys.Size(), 3u);
  const StationKey* a = keys.Find(kKeyA);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "recepcao-1");
  EXPECT_EQ(a->line, 4u);
  EXPECT_FALSE(a->every_room);
  EXPECT_EQ(a->rooms, (std::vector<std::string>{"triagem", "consultorios"}));
  // "/" in the file stands for the room whose name is empty, so "consultorios,/" is stored as
  // "consultorios" and "".
  EXPECT_EQ(keys.Find(kKeyB)->rooms, (std::vector<std::string>{"consultorios", ""}));
  // A line that lists no rooms opens all of them; that is a flag of its own, not an empty list to
  // be read as "none".
  EXPECT_TRUE(keys.Find(kKeyC)->every_room);
}

TEST(StationKeysParse, FindsOnlyTheWholeKey) {
  const StationKeys keys = StationKeys::Parse("a = " + kKeyA + "\nb = " + kKeyC + "\n", "Chaves: x");
  EXPECT_EQ(keys.Find(kKeyA)->name, "a");
  EXPECT_EQ(keys.Find(kKeyC)->name, "b");
  // Near misses of both kinds: wrong lengths (0, 31, 33, 255, 257 and 1000 characters) and one of
  // the right length whose last character is "f" instead of "e". A lookup that compared only a
  // prefix, or only up to the shorter length, would accept some of them.
  for (const std::string& other : {std::string(), kKeyA.substr(0, 31), kKeyA + "0", kKeyC + "k", kKeyC.substr(1),
                                   std::string(kKeyA).replace(31, 1, "f"), std::string(1000, 'k')})
    EXPECT_EQ(keys.Find(other), nullptr) << other.size();
}

// Every character of a key counts, whatever its length: a key of the file changed in one place,
// at either end or in the middle, is no key.
TEST(StationKeysParse, AKeyChangedInOneCharacterIsRefusedAtEveryLength) {
  // Both ends of the allowed range, 32 and 256, and two odd lengths between them, so a comparison
  // that works in blocks is also tried with a remainder.
  for (const std::size_t length : {std::size_t{32}, std::size_t{33}, std::size_t{43}, std::size_t{256}}) {
    std::string key;
    // The alphabet has 26 + 10 + 2 = 38 characters, so longer keys wrap round: one of 43 ends in
    // "abcde".
    for (std::size_t i = 0; i < length; ++i) key += "abcdefghijklmnopqrstuvwxyz0123456789-_"[i % 38];
    const StationKeys keys = StationKeys::Parse("a = " + key + "\n", "Chaves: x");
    ASSERT_NE(keys.Find(key), nullptr) << "length " << length;
    for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      std::string changed = key;
      // The generated keys hold no capitals, so the character becomes 'Z'; the other branch keeps
      // the change a real one should the alphabet ever include 'Z'.
      changed[at] = changed[at] == 'Z' ? 'Y' : 'Z';
      EXPECT_EQ(keys.Find(changed), nullptr) << "length " << length << ", changed at " << at;
      // The key's line names no rooms, so the room cannot be the reason for a refusal here: only
      // the changed key can.
      EXPECT_FALSE(keys.Allows(changed, "")) << "length " << length << ", changed at " << at;
    }
  }
}

TEST(StationKeysParse, AllowsAKeyOnlyInItsRooms) {
  const StationKeys keys =
      StationKeys::Parse("a = " + kKeyA + " triagem\nb = " + kKeyB + " /\nc = " + kKeyC + "\n", "Chaves: x");
  EXPECT_TRUE(keys.Allows(kKeyA, "triagem"));
  EXPECT_FALSE(keys.Allows(kKeyA, "consultorios"));
  // The room without a name is a room like the others: a key limited to "triagem" does not get it
  // for free, and the "/" key below gets nothing else.
  EXPECT_FALSE(keys.Allows(kKeyA, ""));
  EXPECT_TRUE(keys.Allows(kKeyB, ""));
  EXPECT_FALSE(keys.Allows(kKeyB, "triagem"));
  EXPECT_TRUE(keys.Allows(kKeyC, "anything"));
  // At 35 characters this is well formed as a key, so it is refused for not being in the file
  // rather than for its shape.
  EXPECT_FALSE(keys.Allows("no-such-key-no-such-key-no-such-key", ""));
}

struct BadFile {
  const char* name;
  std::string text;
  // Compared in full, so a change of wording in the parser has to be made here too.
  std::string error;  // the whole text after "Chaves: /etc/painel/chaves.txt, "
};

class StationKeysRefuse : public ::testing::TestWithParam<BadFile> {};

// The second check guards the table itself: were a key, or the first 20 characters of one, ever
// copied into an expected text, the comparison above would pass but this loop would fail.
TEST_P(StationKeysRefuse, NamesTheLineAndNeverTheKey) {
  const std::string error = ErrorOf(GetParam().text);
  EXPECT_EQ(error, "Chaves: /etc/painel/chaves.txt, " + GetParam().error);
  for (const std::string& key : {kKeyA, kKeyB, kKeyA.substr(0, 20)}) EXPECT_EQ(error.find(key), std::string::npos);
}

// Messages quote a name or room unless the word might be a key: "x." plus 32 characters is a legal
// name, yet its error says only "on this line", as does the one for a key glued to a room. A first
// word before a blank is read as a role, so "painel sala 1" fails on the name "sala 1" but "sala
// 1" fails on the role "sala".
INSTANTIATE_TEST_SUITE_P(
    Lines, StationKeysRefuse,
    ::testing::Values(
        BadFile{"NoEquals", "# x\n" + kKeyA + "\n", "line 2: expected <name> = <key> [rooms], found no \"=\""},
        BadFile{"NoName", " = " + kKeyA, "line 1: the station has no name before \"=\""},
        BadFile{"NameWithBlank", "painel sala 1 = " + kKeyA,
                "line 1: a station's name is 1 to 64 letters, digits, '.', '_' or '-'; the one of \"sala 1\" is not"},
        BadFile{"NoSuchRole", "sala 1 = " + kKeyA,
                "line 1: \"sala\" is no role: before a name only \"estacao\", \"painel\" or \"operador\" may come"},
        BadFile{"OperatorOfEveryRoom", "operador norte = " + kKeyA,
                "line 1: the operator's key of \"norte\" lists no room: an operator's key shows the rooms it names"},
        BadFile{"OperatorWithARoomLimit", "operador norte = " + kKeyA + " norte-a MaxSalas=2",
                "line 1: the operator's key of \"norte\" opens no room: MaxSalas= does not belong on its line"},
        BadFile{"RoomLimitZero", "a = " + kKeyA + " MaxSalas=0",
                "line 1: MaxSalas= of a key must be a whole number from 1 to 10000, not '0'"},
        BadFile{"RoomLimitTooLarge", "a = " + kKeyA + " maxsalas=10001",
                "line 1: MaxSalas= of a key must be a whole number from 1 to 10000, not '10001'"},
        BadFile{"RoomLimitNotANumber", "a = " + kKeyA + " MaxSalas=5x",
                "line 1: MaxSalas= of a key must be a whole number from 1 to 10000, not '5x'"},
        BadFile{"NameLongEnoughForAKey", "x." + kKeyA + " = " + kKeyB.substr(0, 31),
                "line 1: the key on this line is shorter than 32 characters"},
        BadFile{"NameTooLong", std::string(65, 'n') + " = " + kKeyA,
                "line 1: a station's name is 1 to 64 letters, digits, '.', '_' or '-'; the one on this line is not"},
        BadFile{"NoKey", "a =\n", "line 1: the key of \"a\" is missing"},
        BadFile{"ShortKey", "\n\nrecepcao-1 = " + kKeyA.substr(0, 20),
                "line 3: the key of \"recepcao-1\" is shorter than 32 characters"},
        BadFile{"LongKey", "a = " + std::string(257, 'k'), "line 1: the key of \"a\" is longer than 256 characters"},
        BadFile{"KeyWithPlus", "a = " + kKeyA + "+x", "line 1: the key of \"a\" has a character other than letters, digits, '_' and '-'"},
        BadFile{"KeyAndNameSwapped", kKeyA + " = recepcao", "line 1: the key on this line is shorter than 32 characters"},
        BadFile{"BadRoom", "a = " + kKeyA + " triagem, sala/2", "line 1: \"sala/2\" is not a room: 1 to 64 letters, digits, '.', '_' or '-', or \"/\""},
        BadFile{"DuplicateName", "a = " + kKeyA + "\r\na = " + kKeyB, "line 2: the name \"a\" is already used on line 1"},
        BadFile{"DuplicateKey", "a = " + kKeyA + "\n;\nb = " + kKeyA,
                "line 3: the key of \"b\" is the same as the key on line 1"},
        BadFile{"KeyGluedToARoom", "a = " + kKeyA + " triagem, x+" + kKeyA,
                "line 1: a room on this line is not a room: 1 to 64 letters, digits, '.', '_' or '-', or \"/\""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(StationKeysParse, ReadsRolesAndRoomLimits) {
  // Two spaces after a role and a tab before "=" are accepted, and neither ends up in the name.
  const StationKeys keys = StationKeys::Parse("painel tv-1 = " + kKeyA + " triagem\n"
                                              "painel  clinica-a\t= " + kKeyB + " triagem, consultorios\n"
                                              "estacao recepcao = " + kKeyC + " MaxSalas=3\n"
                                              "operador norte = " + kKeyA.substr(0, 31) + "x norte-a /\n",
                                              "Chaves: x");
  EXPECT_EQ(keys.Find(kKeyA)->role, KeyRole::kPanel);
  EXPECT_EQ(keys.Find(kKeyA)->name, "tv-1");
  EXPECT_EQ(keys.Find(kKeyB)->role, KeyRole::kPanel);
  EXPECT_EQ(keys.Find(kKeyB)->rooms, (std::vector<std::string>{"triagem", "consultorios"}));
  EXPECT_EQ(keys.Find(kKeyC)->role, KeyRole::kStation);
  EXPECT_TRUE(keys.Find(kKeyC)->every_room);  // a limit is no room
  EXPECT_EQ(keys.Find(kKeyC)->max_rooms, 3u);
  // Differs from the first panel's key in its last character only, so the operator lookup must
  // compare the whole key to tell them apart.
  const std::string operator_key = kKeyA.substr(0, 31) + "x";
  ASSERT_NE(keys.FindOperator(operator_key), nullptr);
  EXPECT_EQ(keys.FindOperator(operator_key)->rooms, (std::vector<std::string>{"norte-a", ""}));
  EXPECT_TRUE(keys.HasOperators());
  EXPECT_FALSE(StationKeys::Parse("a = " + kKeyA, "Chaves: x").HasOperators());
  for (const std::string& other : {kKeyA, kKeyB, kKeyC}) EXPECT_EQ(keys.FindOperator(other), nullptr);
  // Only a station's key sends.
  EXPECT_FALSE(keys.Allows(kKeyA, "triagem"));
  EXPECT_FALSE(keys.Allows(kKeyB, "triagem"));
  EXPECT_TRUE(keys.Allows(kKeyC, "triagem"));
  // The operator's line does list "norte-a", so it is the role, not the room, that refuses.
  EXPECT_FALSE(keys.Allows(operator_key, "norte-a"));
}

TEST(StationKeyring, WhoListensWhoSendsAndWhoOpensRooms) {
  testing::TempDir dir;
  const auto file = dir / "chaves.txt";
  const std::string operator_key(40, 'o');
  testing::WriteText(file, "painel tv = " + kKeyA + " triagem\nestacao op = " + kKeyB + " /\nmesa = " + kKeyC +
                               " MaxSalas=2\noperador clinica = " + operator_key + " triagem\n");
  // A key file may be open to its owner only, as FileModes below shows; setting the mode here
  // makes the test independent of the umask it runs under.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  using V = StationKeyring::Verdict;
  struct Row {
    // Concerns callers without a key only: true turns their kPanel into kKeyNeeded.
    bool keys_to_listen;
    std::optional<std::string> key;
    const char* room;
    V verdict;
  };
  // A key that is presented gets judged even where none is required: the operator's key is refused
  // with keys_to_listen false, although the same caller without a key would be let in as a panel.
  for (const Row& row : {Row{false, std::nullopt, "triagem", V::kPanel},
                         Row{true, std::nullopt, "triagem", V::kKeyNeeded},
                         Row{true, kKeyA, "triagem", V::kPanel},
                         Row{false, kKeyA, "triagem", V::kPanel},
                         Row{true, kKeyA, "consultorios", V::kRefused},  // not its room
                         Row{true, kKeyB, "triagem", V::kRefused},       // a station's key, for another room
                         Row{true, kKeyC, "triagem", V::kStation},
                         Row{false, operator_key, "triagem", V::kRefused},  // the operator's view only
                         Row{true, std::string(32, 'f'), "triagem", V::kRefused}}) {
    // The flag is given at construction, so each row needs a keyring of its own, loaded from the
    // same file.
    StationKeyring keys(file, dir / "PAINEL.INI", row.keys_to_listen);
    keys.Load();
    // The view points into the row's own string, which lives until the loop ends.
    const auto presented = row.key ? std::optional<std::string_view>(*row.key) : std::nullopt;
    EXPECT_EQ(keys.Admit(presented, row.room), row.verdict) << row.keys_to_listen << " " << row.room;
  }
  StationKeyring keys(file, dir / "PAINEL.INI");
  keys.Load();
  EXPECT_FALSE(keys.Opener(std::nullopt));  // without a key, only rooms that exist
  const auto panel = keys.Opener(kKeyA);
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->owner, "tv");
  // 0 is what a line without MaxSalas= gives; the station with MaxSalas=2 gives 2 below.
  EXPECT_EQ(panel->limit, 0u);
  EXPECT_EQ(keys.Opener(kKeyC)->limit, 2u);
  // An operator's key opens no room, which is also why the parser refuses MaxSalas= on its line.
  EXPECT_FALSE(keys.Opener(operator_key));
}

struct Mode {
  const char* name;
  // The whole mode as stat reports it: 0100000 marks a regular file and the low digits are the
  // permissions, so 0100640 appears as 0640 in the message.
  unsigned mode;
  // True for the key file, where group and others may have no access at all; false for the
  // settings file, which they may read but not write.
  bool secret;
  std::string problem;  // "" none; else a part of the text
};

class FileModes : public ::testing::TestWithParam<Mode> {};

TEST_P(FileModes, RefuseWhatOthersMayReadOrChange) {
  const std::string problem = ModeProblem(GetParam().mode, "/etc/painel/chaves.txt", GetParam().secret);
  if (GetParam().problem.empty()) {
    EXPECT_EQ(problem, "");
  } else {
    EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
    EXPECT_NE(problem.find("/etc/painel/chaves.txt"), std::string::npos) << problem;
  }
}

// With secret set even a lone execute bit for others (0601) is refused. Without it 0644 passes,
// and a write bit for the group (0664) or for others (0646) is refused.
INSTANTIATE_TEST_SUITE_P(
    Bits, FileModes,
    ::testing::Values(Mode{"KeysOwnerOnly", 0100600, true, ""}, Mode{"KeysReadOnly", 0100400, true, ""},
                      Mode{"KeysGroupReadable", 0100640, true, "(mode 0640); a key file must be readable by its owner only: chmod 600 '/etc/painel/chaves.txt'"},
                      Mode{"KeysOthersExecute", 0100601, true, "chmod 600"},
                      Mode{"IniReadableByAll", 0100644, false, ""},
                      Mode{"IniGroupWritable", 0100664, false, "(mode 0664), who could give themselves keys: chmod go-w '/etc/painel/chaves.txt'"},
                      Mode{"IniWorldWritable", 0100646, false, "chmod go-w"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(StationKeyring, ReloadKeepsTheKeysInUseWhenTheFileIsBad) {
  testing::TempDir dir;
  const auto file = dir / "chaves.txt";
  testing::WriteText(file, "a = " + kKeyA + "\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  StationKeyring keys(file, dir / "PAINEL.INI");
  keys.Load();
  const auto first = keys.Generation();
  EXPECT_EQ(keys.Admit(kKeyA, ""), StationKeyring::Verdict::kStation);
  EXPECT_EQ(keys.Admit(kKeyB, ""), StationKeyring::Verdict::kRefused);
  EXPECT_EQ(keys.Admit(std::nullopt, ""), StationKeyring::Verdict::kPanel);

  testing::WriteText(file, "a = short\n");
  EXPECT_THROW(keys.Load(), ConfigError);
  // Load takes over the new keys only once the whole file has parsed: after the throw both the
  // generation and the answers are those of the first load.
  EXPECT_EQ(keys.Generation(), first);
  EXPECT_EQ(keys.Admit(kKeyA, ""), StationKeyring::Verdict::kStation);

  testing::WriteText(file, "b = " + kKeyB + "\n");
  keys.Load();
  // Tests only that the number differs; nothing here relies on it growing.
  EXPECT_NE(keys.Generation(), first);
  // A successful load replaces the set rather than adding to it, so a key taken out of the file
  // stops working.
  EXPECT_EQ(keys.Admit(kKeyA, ""), StationKeyring::Verdict::kRefused);
  EXPECT_EQ(keys.Admit(kKeyB, ""), StationKeyring::Verdict::kStation);
}

}  // namespace
}  // namespace painel
