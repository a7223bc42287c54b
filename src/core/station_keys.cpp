/*
 * Turns the text of a key file into a set of named keys, each with a role, rooms and a limit, and
 * answers what a presented key may do. Loading reads the file whole and parses it line by line;
 * the first bad line throws ConfigError, so a set is complete or does not exist. The keyring
 * shares its current set through a mutex-guarded shared_ptr: a reload swaps in a new set while
 * readers finish with the one they hold. On a handshake, PresentedKey extracts the key from the
 * request, and Admit and Opener look it up in that set.
 */
#include "core/station_keys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "core/config.h"
#include "text/text.h"
#include "text/room_name.h"
#include "websocket/handshake.h"

namespace painel {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
/// Far more than any installation's stations; a larger file is a mistake, not a key file.
constexpr std::size_t kMaxFileSize = 16u << 20;

// These characters need no escaping in a URL query and are legal in a WebSocket subprotocol token,
// so one key travels unchanged either way.
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

/// Whether an error may quote `text` from the file: only what is too short to hold a key, so that
/// a key written in the wrong place is never repeated.
bool Quotable(std::string_view text) { return text.size() < kMinKeyLength; }

/// How an error names a station: quoted when it may be.
std::string Quoted(std::string_view name) {
  return Quotable(name) ? "of \"" + std::string(name) + "\"" : "on this line";
}

/// 1 when `key` (padded) holds exactly `presented`, else 0, in the same time for every key.
unsigned SameKey(const StationKey& key, std::string_view presented) {
  // The length must count too: the stored key is padded, so a presented key with trailing NUL
  // characters would otherwise equal a shorter one.
  unsigned diff = presented.size() == key.key_length ? 0u : 1u;
  // Runs over the full padded length whatever was presented. Characters beyond kMaxKeyLength are
  // not read, but such a key already differs in length.
  for (std::size_t i = 0; i < kMaxKeyLength; ++i) {
    const char c = i < presented.size() ? presented[i] : '\0';
    diff |= static_cast<unsigned char>(key.key[i] ^ c);
  }
  // Branch-free test for zero: for any nonzero diff, either diff or its negation has the top bit
  // set. With diff 5 the shift gives 1 and the result is 0; with diff 0 it gives 0 and the result
  // is 1.
  return 1u ^ ((diff | (0u - diff)) >> (sizeof(unsigned) * 8 - 1));
}

}  // namespace

StationKeys StationKeys::Parse(std::string_view text, std::string_view source) {
  StationKeys keys;
  std::unordered_map<std::string, std::size_t> names;  // name -> line
  std::unordered_map<std::string, std::size_t> seen;   // key -> index in keys_
  // Left in place, the mark would become part of the first line's name, or hide its comment sign.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes the whole remainder, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = Trim(line, kBlanks);
    // A comment sign counts only at the start of a line; after a key it would be read as a room.
    // Skipped lines are still counted, so errors give the number an editor shows.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    // Always throws, so the code after a failed check may rely on what was checked.
    const auto fail = [&](const std::string& what) {
      throw ConfigError(std::string(source) + ", line " + std::to_string(number) + ": " + what);
    };
    // The first "=" splits the line, which leaves a later one, as in MaxSalas=, to the right-hand
    // side.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) fail("expected <name> = <key> [rooms], found no \"=\"");
    StationKey entry;
    entry.line = number;
    std::string_view name = Trim(line.substr(0, equals), kBlanks);
    // A role may come before the name: "painel tv-1 = <key>".
    if (const auto blank = name.find_first_of(kBlanks); blank != std::string_view::npos) {
      const std::string_view role = name.substr(0, blank);
      // A role needs a name after it: "painel = <key>" has no blank left after trimming, so it
      // declares an entry named "painel" with the default role.
      if (role == "painel") entry.role = KeyRole::kPanel;
      else if (role == "operador") entry.role = KeyRole::kOperator;
      else if (role != "estacao")
        fail((Quotable(role) ? "\"" + OneLine(role) + "\"" : std::string("the word before the name")) +
             " is no role: before a name only \"estacao\", \"painel\" or \"operador\" may come");
      name = Trim(name.substr(blank), kBlanks);
    }
    if (name.empty()) fail("the station has no name before \"=\"");
    if (name.size() > kMaxStationNameLength || !std::all_of(name.begin(), name.end(), IsRoomNameCharacter))
      fail("a station's name is 1 to 64 letters, digits, '.', '_' or '-'; the one " + Quoted(name) + " is not");
    entry.name = name;
    std::string_view rest = Trim(line.substr(equals + 1), kBlanks);
    // Only a blank ends the key. In "<key>,sala1" the comma stays in the key and is refused below
    // as a bad character.
    const std::string_view key = rest.substr(0, rest.find_first_of(kBlanks));
    rest = Trim(rest.substr(key.size()), kBlanks);
    const std::string who = Quoted(name);
    if (key.empty()) fail("the key " + who + " is missing");
    if (!std::all_of(key.begin(), key.end(), IsKeyChar))
      fail("the key " + who + " has a character other than letters, digits, '_' and '-'");
    if (key.size() < kMinKeyLength)
      fail("the key " + who + " is shorter than " + std::to_string(kMinKeyLength) + " characters");
    if (key.size() > kMaxKeyLength)
      fail("the key " + who + " is longer than " + std::to_string(kMaxKeyLength) + " characters");
    // The copy relies on the length check above, since SameKey treats the array as kMaxKeyLength
    // characters long.
    std::copy(key.begin(), key.end(), entry.key.begin());
    entry.key_length = key.size();
    // Rooms, separated by commas and/or blanks; "/" is the room without a name.
    while (!rest.empty()) {
      // One separator is consumed at a time, so "a, b" yields "a", an empty item and "b"; the
      // empty one is skipped.
      const auto stop = rest.find_first_of(", \t");
      const std::string_view room = rest.substr(0, stop);
      rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop + 1);
      if (room.empty()) continue;
      if (const std::string_view limit = "MaxSalas="; room.size() > limit.size() &&
                                                     EqualsIgnoringCase(room.substr(0, limit.size()), limit)) {
        const std::string_view digits = room.substr(limit.size());
        std::size_t value = 0;
        for (const char c : digits) value = c >= '0' && c <= '9' && value < 100000 ? value * 10 + (c - '0') : 0;
        if (value == 0 || value > kMaxSalasLimit)
          fail("MaxSalas= of a key must be a whole number from 1 to " + std::to_string(kMaxSalasLimit) + ", not '" +
               (Quotable(digits) ? OneLine(digits) : std::string("...")) + "'");
        // Zero is refused above, so 0 keeps meaning that the line sets no limit. A later MaxSalas=
        // on the same line replaces this one. Neither touches every_room.
        entry.max_rooms = value;
        continue;
      }
      if (room != "/" && !IsRoomName(room)) {
        fail((Quotable(room) ? "\"" + OneLine(room) + "\"" : std::string("a room on this line")) +
             " is not a room: 1 to 64 letters, digits, '.', '_' or '-', or \"/\"");
      }
      entry.every_room = false;
      entry.rooms.emplace_back(room == "/" ? std::string_view() : room);
    }
    // An operator's key is a clinic's view: it names what it shows, and opens no room. The view of
    // every room is the provider's, by address ("Operador").
    if (entry.role == KeyRole::kOperator && entry.every_room)
      fail("the operator's key " + who + " lists no room: an operator's key shows the rooms it names");
    if (entry.role == KeyRole::kOperator && entry.max_rooms != 0)
      fail("the operator's key " + who + " opens no room: MaxSalas= does not belong on its line");
    if (const auto [at, added] = names.emplace(entry.name, number); !added)
      fail((Quotable(entry.name) ? "the name \"" + entry.name + "\"" : std::string("the name on this line")) +
           " is already used on line " + std::to_string(at->second));
    // The index is that of the entry pushed below. Find depends on this check: its result is only
    // right when no two entries hold the same key.
    if (const auto [at, added] = seen.emplace(std::string(key), keys.keys_.size()); !added)
      fail("the key " + who + " is the same as the key on line " + std::to_string(keys.keys_[at->second].line));
    keys.operators_ |= entry.role == KeyRole::kOperator;
    keys.keys_.push_back(std::move(entry));
  }
  return keys;
}

const StationKey* StationKeys::Find(std::string_view presented) const {
  // No early exit: the time says nothing about which key, or whether one, matched.
  std::size_t found = 0;  // index + 1
  // At most one entry matches, so the OR keeps its index intact. With equal keys at indexes 0 and
  // 1 it would combine 1 and 2 into 3 and point at another entry.
  for (std::size_t i = 0; i < keys_.size(); ++i) found |= SameKey(keys_[i], presented) * (i + 1);
  return found == 0 ? nullptr : &keys_[found - 1];
}

const StationKey* StationKeys::FindOperator(std::string_view presented) const {
  const StationKey* key = Find(presented);
  return key && key->role == KeyRole::kOperator ? key : nullptr;
}

bool StationKey::HasRoom(std::string_view room) const {
  return every_room || std::find(rooms.begin(), rooms.end(), room) != rooms.end();
}

// Panel and operator keys get false here even for rooms they list.
bool StationKeys::Allows(std::string_view presented, std::string_view room) const {
  const StationKey* key = Find(presented);
  return key && key->role == KeyRole::kStation && key->HasRoom(room);
}

std::string ModeProblem(unsigned mode, const std::filesystem::path& file, bool secret) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode & 07777u);
  const std::string quoted = "'" + file.string() + "'";
  // For a secret file any group or other bit is a problem: 0640 is refused. Otherwise only their
  // write bits are: 0644 passes, 0664 does not.
  if (secret && (mode & 077u) != 0)
    return file.string() + " is open to other users than its owner (mode " + octal +
           "); a key file must be readable by its owner only: chmod 600 " + quoted;
  if ((mode & 022u) != 0)
    return file.string() + " may be changed by other users than its owner (mode " + octal +
           "), who could give themselves keys: chmod go-w " + quoted;
  return {};
}

void StationKeyring::Load(const std::filesystem::path& file) {
  // Read and parsed before the lock is taken: readers do not wait for the disk, and a file that
  // throws leaves both the keys and the generation as they were.
  auto keys = std::make_shared<const StationKeys>(LoadStationKeys(file.empty() ? file_ : file, config_path_));
  {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
  }
  // After the swap: a station checked again from now on meets the new keys.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const StationKeys> StationKeyring::Keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

StationKeyring::Verdict StationKeyring::Admit(std::optional<std::string_view> key, std::string_view room) const {
  if (!key) return keys_to_listen_ ? Verdict::kKeyNeeded : Verdict::kPanel;
  // This copy keeps the set alive while entry points into it, even if a reload replaces it
  // meanwhile.
  const std::shared_ptr<const StationKeys> keys = Keys();
  const StationKey* entry = keys ? keys->Find(*key) : nullptr;
  // An empty key arrives here as a key, not as none, and is refused because no entry has length 0.
  if (!entry || entry->role == KeyRole::kOperator || !entry->HasRoom(room)) return Verdict::kRefused;
  return entry->role == KeyRole::kStation ? Verdict::kStation : Verdict::kPanel;
}

std::optional<GroupOpener> StationKeyring::Opener(std::optional<std::string_view> key) const {
  if (!key) return std::nullopt;
  const std::shared_ptr<const StationKeys> keys = Keys();
  const StationKey* entry = keys ? keys->Find(*key) : nullptr;
  // Rooms are not checked here, unlike in Admit; a limit of 0 means the line had no MaxSalas=.
  if (!entry || entry->role == KeyRole::kOperator) return std::nullopt;
  return GroupOpener{entry->name, entry->max_rooms};
}

// Prefers the first offered protocol that is not a key, so the key is not echoed in the response.
// When only key tokens were offered, the first is answered, because browsers fail a connection
// whose offered protocols all go unanswered. The result is a view into the list, which must
// outlive it.
std::string_view AnsweredProtocol(std::string_view list, bool keys) {
  if (!keys) return FirstProtocol(list);
  std::string_view key_token;
  for (const std::string_view item : CommaItems(list)) {
    const std::string_view token = Trim(item);  // an empty token names no protocol
    if (!token.starts_with(kKeyProtocolPrefix)) {
      if (!token.empty()) return token;
    } else if (key_token.empty()) {
      key_token = token;
    }
  }
  return key_token;
}

// The query wins over the subprotocols, and its first "chave" over later ones:
// "/sala?x=1&chave=abc" presents "abc".
std::optional<std::string> PresentedKey(std::string_view target, std::string_view protocols) {
  const auto question = target.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (pair.starts_with("chave=")) return PercentDecoded(pair.substr(6));
      // A bare "chave" is an empty key rather than no key, so Admit refuses it instead of treating
      // the client as keyless.
      if (pair == "chave") return std::string();
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  for (const std::string_view item : CommaItems(protocols)) {
    const std::string_view token = Trim(item);
    if (token.starts_with(kKeyProtocolPrefix)) return std::string(token.substr(kKeyProtocolPrefix.size()));
  }
  return std::nullopt;
}

StationKeys LoadStationKeys(const std::filesystem::path& file, const std::filesystem::path& config_path) {
  return StationKeys::Parse(ReadKeyFile(file, config_path), "Chaves: " + file.string());
}

std::string ReadWholeKeyFile(const std::filesystem::path& file) {
  // Opening a FIFO or a device would wait for a writer, and a reload with it: only a file is read.
  std::error_code ec;
  const auto type = std::filesystem::status(file, ec).type();
  // If the status itself cannot be had, as for a missing file, the open below fails and reports
  // the reason.
  if (!ec && type != std::filesystem::file_type::regular)
    throw ConfigError("Chaves: " + file.string() + " is not a regular file");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ConfigError("Chaves: " + file.string() + " cannot be read: " + std::generic_category().message(errno));
  std::string text;
  char buffer[8192];
  // The last, partial read sets the fail state but still has a count: 10000 bytes arrive as 8192
  // and 1808, and the next read, with a count of 0, ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, so a huge file is given up at most one buffer past the limit.
    if (text.size() > kMaxFileSize)
      throw ConfigError("Chaves: " + file.string() + " is larger than " + std::to_string(kMaxFileSize >> 20) +
                        " MiB: not a key file");
  }
  // End of file and a read error both end the loop; without this test a file cut short by an error
  // would be parsed as if complete.
  if (in.bad()) throw ConfigError("Chaves: " + file.string() + " cannot be read: " + std::generic_category().message(errno));
  return text;
}

}  // namespace painel
