#pragma once
// One message to relay, as a broker hands it on.

#include <string_view>

namespace painel {

/// `sender` is the address of the client that sent it, on whichever server. Its views last as long
/// as the call it is handed to.
struct Delivery {
  std::string_view sender;
  std::string_view text;
  std::string_view room = {};  // the sender's room with rooms on; "" the room without a name
};

}  // namespace painel
