#pragma once
// Who may send: the server asks it at each upgrade with the key the client presented, and again
// before a station's message once the keys have changed. The keys themselves live with the owner
// of the server; the server only keeps what a client presented, to ask again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace painel {

class SendPolicy {
 public:
  enum class Verdict : std::uint8_t {
    kStation,  // a valid key for the room: the client may send
    kPanel,    // no key: the client receives, and is closed with 1008 at its first message
    kRefused,  // a key that is not valid, or not for the room: the handshake is refused with 403
    kKeyNeeded,  // no key where listening needs one: the handshake is refused with 403
  };
  /// Who opens a room that does not exist yet, when a client asks for it.
  struct RoomOpener {
    std::string owner;        // the rooms it opens are its own; "" anyone's
    std::size_t limit = 0;    // rooms of this owner at once; 0: only the server's bound
  };
  virtual ~SendPolicy() = default;
  /// `key`: what the client presented (nullopt: nothing); `room`: the room it asks for ("" the room
  /// without a name). Any thread.
  virtual Verdict Admit(std::optional<std::string_view> key, std::string_view room) const = 0;
  /// Who the client admitted with `key` opens rooms as; nullopt: it may only join rooms that
  /// exist. An owner's new room takes the place of an empty room of its own only, never of
  /// another's. Any thread.
  virtual std::optional<RoomOpener> Opener(std::optional<std::string_view>) const { return RoomOpener{}; }
  /// Changes whenever the keys change; a station admitted under another generation is asked about
  /// again before its next message. Any thread.
  virtual std::uint64_t Generation() const = 0;
};

}  // namespace painel
