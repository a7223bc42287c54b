#pragma once
// Who may send: the server asks it at each upgrade with the key the client presented, and again
// before a station's message once the keys have changed. The keys themselves live with the owner
// of the server; the server only keeps what a client presented, to ask again.

#include <cstdint>
#include <optional>
#include <string_view>

namespace painel {

class SendPolicy {
 public:
  enum class Verdict : std::uint8_t {
    kStation,  // a valid key for the room: the client may send
    kPanel,    // no key: the client receives, and is closed with 1008 at its first message
    kRefused,  // a key that is not valid, or not for the room: the handshake is refused with 403
  };
  virtual ~SendPolicy() = default;
  /// `key`: what the client presented (nullopt: nothing); `room`: the room it asks for ("" the room
  /// without a name). Any thread.
  virtual Verdict Admit(std::optional<std::string_view> key, std::string_view room) const = 0;
  /// Changes whenever the keys change; a station admitted under another generation is asked about
  /// again before its next message. Any thread.
  virtual std::uint64_t Generation() const = 0;
};

}  // namespace painel
