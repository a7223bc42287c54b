#pragma once
// Station keys ("Chaves" in PAINEL.INI): the file that says who may send, and the keys in use.
//
// One key a line: "[role] <name> = <key> [room, room ...]". A client that presents a station's key
// of the file (for its room) may send; a panel's key, or none, only receives; an operator's key
// opens the operator's view of its rooms and no WebSocket. Keys are compared in constant time and
// never written anywhere: not to the log, an error text or metrics.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/upgrade.h"

namespace painel {

/// The longest key; keys are kept in buffers of this size, so that every comparison takes as long.
inline constexpr std::size_t kMaxKeyLength = 256;
inline constexpr std::size_t kMinKeyLength = 32;
inline constexpr std::size_t kMaxStationNameLength = 64;

/// What a key lets its holder do, written before its name ("painel tv-1 = ..."); none: a station.
enum class KeyRole : std::uint8_t {
  kStation,   // sends and listens in its rooms
  kPanel,     // listens in its rooms only
  kOperator,  // reads the operator's view of its rooms; neither sends nor listens
};

/// One line of the key file.
struct StationKey {
  std::string name;
  std::array<char, kMaxKeyLength> key{};  // zero-padded
  std::size_t key_length = 0;
  KeyRole role = KeyRole::kStation;
  bool every_room = true;                 // no rooms listed
  std::vector<std::string> rooms;         // "" the room without a name (written "/")
  std::size_t max_rooms = 0;              // "MaxSalas=N": rooms its holders may have open at once; 0: no bound of its own
  std::size_t line = 0;
  /// True when the key's rooms hold `room`.
  bool HasRoom(std::string_view room) const;
};

/// The keys of one key file.
class StationKeys {
 public:
  /// Parses the file's text (UTF-8, LF or CR LF, a byte order mark accepted; blank lines and lines
  /// starting with ";" or "#" skipped). Throws ConfigError "<source>, line <n>: <what is wrong>",
  /// never quoting a key.
  static StationKeys Parse(std::string_view text, std::string_view source);

  /// The entry whose key is `presented`, or null. Every key is compared, each in the same time,
  /// whatever matches.
  const StationKey* Find(std::string_view presented) const;
  /// True when `presented` is a station's key of the file that may send to `room`.
  bool Allows(std::string_view presented, std::string_view room) const;
  /// The operator's key `presented`, or null (a station's or a panel's key is none), compared as
  /// Find does.
  const StationKey* FindOperator(std::string_view presented) const;
  /// True when some line is an operator's key.
  bool HasOperators() const { return operators_; }
  std::size_t Size() const { return keys_.size(); }
  /// Every line's entry, in file order.
  const std::vector<StationKey>& Entries() const { return keys_; }

 private:
  std::vector<StationKey> keys_;
  bool operators_ = false;
};

/// What is wrong with a file's mode bits for its role, or "" when nothing is: the key file
/// (`secret`) must grant group and others nothing, like an SSH private key; PAINEL.INI and the key
/// file must not be writable by group or others. The text names the file and the command that
/// mends it.
std::string ModeProblem(unsigned mode, const std::filesystem::path& file, bool secret);

/// Reads the key file `file` for the PAINEL.INI `config_path`, after the mode checks of this
/// platform (none on Windows). Throws ConfigError naming "Chaves", the file and, for its content,
/// the line.
StationKeys LoadStationKeys(const std::filesystem::path& file, const std::filesystem::path& config_path);

/// The whole of the key file `file`; throws ConfigError naming it with the system's reason.
std::string ReadWholeKeyFile(const std::filesystem::path& file);
/// The text of the key file after this platform's checks of `file` and PAINEL.INI (`config_path`).
std::string ReadKeyFile(const std::filesystem::path& file, const std::filesystem::path& config_path);

/// What a client offers in "Sec-WebSocket-Protocol" to present a station key: "chave.<key>".
inline constexpr std::string_view kKeyProtocolPrefix = "chave.";

/// The protocol the 101 answer names. With `keys` off: the first one offered, as always. With keys
/// on: the first that is not a key token, so that a key is never sent back; the key token only when
/// nothing else is offered (a browser fails a handshake that names none of its protocols).
std::string_view AnsweredProtocol(std::string_view list, bool keys);

/// The station key a request presents: the query's "chave" parameter of `target`, otherwise the
/// first "chave." token of the "Sec-WebSocket-Protocol" list; nullopt when there is neither. An
/// empty value is still presented (and matches no key).
std::optional<std::string> PresentedKey(std::string_view target, std::string_view protocols);

/// The keys in use: what admission asks at each upgrade. Load() reads the file again; a file that
/// cannot be used leaves the keys in use as they are.
class StationKeyring {
 public:
  enum class Verdict : std::uint8_t {
    kStation,  // a valid key for the room: the client may send
    kPanel,    // no key: the client receives, and is closed with 1008 at its first message
    kRefused,  // a key that is not valid, or not for the room: the handshake is refused with 403
    kKeyNeeded,  // no key where listening needs one: the handshake is refused with 403
  };
  /// `keys_to_listen`: a client without a key is refused too ("OuvirComChave"), not only kept from
  /// sending.
  StationKeyring(std::filesystem::path file, std::filesystem::path config_path, bool keys_to_listen = false)
      : file_(std::move(file)), config_path_(std::move(config_path)), keys_to_listen_(keys_to_listen) {}
  /// Reads `file` (the one given at construction when empty); throws ConfigError and keeps the
  /// keys in use when it cannot be used.
  void Load(const std::filesystem::path& file = {});
  /// The key file named at construction.
  const std::filesystem::path& File() const { return file_; }

  /// A station's key for the room: kStation; a panel's: kPanel; no key: kPanel, or kKeyNeeded
  /// when listening needs a key; any other key (not in the file, not for the room, or an
  /// operator's, which is for the operator's view only): kRefused.
  /// Any thread.
  Verdict Admit(std::optional<std::string_view> key, std::string_view room) const;
  /// Who the client admitted with `key` opens rooms as; nullopt: it may only join rooms that exist.
  /// Only a key opens a room: its name owns it, within its MaxSalas. An owner's new room takes the
  /// place of an empty room of its own only, never of another's.
  std::optional<GroupOpener> Opener(std::optional<std::string_view> key) const;
  /// Changes whenever the keys change; a station admitted under another generation is asked about
  /// again before its next message. Any thread.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  /// The keys in use now; null before the first Load.
  std::shared_ptr<const StationKeys> Keys() const;

 private:
  const std::filesystem::path file_;
  const std::filesystem::path config_path_;
  const bool keys_to_listen_;
  mutable std::mutex mutex_;
  std::shared_ptr<const StationKeys> keys_;  // guarded by mutex_; null before the first Load
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace painel
