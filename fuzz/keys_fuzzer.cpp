// The key file ("Chaves") on any bytes: it parses, or it is refused with an error that names the
// file and a line of it and never quotes what stands where a key goes; a key of a parsed file is
// found again, and only in the rooms it lists (a station's to send, any key's to listen). CR LF
// line ends and a byte order mark change nothing.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "core/config.h"
#include "core/station_keys.h"

namespace {

constexpr std::string_view kSource = "Chaves: /k";

/// The keys, or the error text.
struct Parsed {
  std::optional<painel::StationKeys> keys;
  std::string error;
};

Parsed Parse(std::string_view text) {
  Parsed parsed;
  try {
    parsed.keys = painel::StationKeys::Parse(text, kSource);
  } catch (const painel::ConfigError& e) {
    parsed.error = e.what();
  }
  return parsed;
}

/// `text` with every LF as CR LF.
std::string WithCrLf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Parsed parsed = Parse(text);
  if (!parsed.keys) {
    FUZZ_CHECK(parsed.error.starts_with(std::string(kSource) + ", line "));
    // Whatever stands where a key goes (after the first "=" of a line) is never in the error.
    for (std::string_view rest = text; !rest.empty();) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const auto equals = line.find('=');
      if (equals == std::string_view::npos) continue;
      std::string_view name = line.substr(0, equals);
      name.remove_prefix(std::min(name.size(), name.find_first_not_of(" \t")));
      name = name.substr(0, name.find_last_not_of(" \t") + 1);
      line.remove_prefix(equals + 1);
      line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
      const std::string_view key = line.substr(0, line.find_first_of(" \t\r"));
      // The station's name may be quoted, and may hold the same characters: it is not the key.
      std::string error = parsed.error;
      for (std::size_t at; !name.empty() && (at = error.find(name)) != std::string::npos;) error.erase(at, name.size());
      // Only a run of a key's own characters can be a key: what the error shows escaped (a
      // backslash and hex digits) may spell any other text, another line's too.
      const bool key_like = std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == '-';
      });
      if (key.size() >= painel::kMinKeyLength && key_like) FUZZ_CHECK(error.find(key) == std::string::npos);
    }
  } else {
    // Every key is found again, as its own line's, and allowed exactly in the rooms it lists.
    for (const painel::StationKey& entry : parsed.keys->Entries()) {
      const std::string_view key(entry.key.data(), entry.key_length);
      FUZZ_CHECK(parsed.keys->Find(key) == &entry);
      FUZZ_CHECK(parsed.keys->Find(std::string(key) + "x") == nullptr);
      // Only a station's key sends; every key listens in its rooms.
      const bool sends = entry.role == painel::KeyRole::kStation;
      for (const std::string& room : entry.rooms) {
        FUZZ_CHECK(entry.HasRoom(room));
        FUZZ_CHECK(parsed.keys->Allows(key, room) == sends);
      }
      // A room the line does not list (the fuzzer may write this very name into one).
      constexpr std::string_view kUnlisted = "no.room.is.named.like.this.one";
      if (std::find(entry.rooms.begin(), entry.rooms.end(), kUnlisted) == entry.rooms.end()) {
        FUZZ_CHECK(entry.HasRoom(kUnlisted) == entry.every_room);
        FUZZ_CHECK(parsed.keys->Allows(key, kUnlisted) == (sends && entry.every_room));
      }
    }
  }
  // The same file with CR LF ends and a byte order mark reads the same.
  const Parsed again = Parse("\xEF\xBB\xBF" + WithCrLf(text));
  if (text.find('\r') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF")) {
    FUZZ_CHECK(again.keys.has_value() == parsed.keys.has_value());
    if (parsed.keys) FUZZ_CHECK(again.keys->Size() == parsed.keys->Size());
    else FUZZ_CHECK(again.error == parsed.error);
  }
  return 0;
}
