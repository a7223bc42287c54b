#pragma once
// Admission: the server hands every upgrade request to its owner, which admits the client into a
// group of connections or refuses it. Why is the owner's business; the server only keeps what the
// owner gave a connection, to ask again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "websocket/http_types.h"

namespace painel {

/// An upgrade request as admission sees it; its views last as long as the call.
struct UpgradeRequest {
  std::string_view target;        // as sent: path, query and all
  std::string_view protocols;     // the whole "Sec-WebSocket-Protocol" list as sent
  std::string_view origin;        // "" when absent
  std::string_view host;          // "" when absent
  std::string_view peer_address;  // WebSocketConnection::PeerIP
};

/// What the owner keeps on an admitted connection to judge it again. The server holds it, on the
/// connection's strand, and never looks inside.
class AdmissionToken {
 public:
  virtual ~AdmissionToken() = default;
};

/// Who opens a group that does not exist yet, for a client that asks for it.
struct GroupOpener {
  std::string owner;        // the groups it opens are its own; "" anyone's
  std::size_t limit = 0;    // groups of this owner at once; 0: only the server's bound
};

/// An admitted upgrade.
struct Admitted {
  std::string group;                                  // with rooms on; "" the group without a name
  std::optional<GroupOpener> opener = GroupOpener{};  // nullopt: it may only join a group that exists
  bool sends = true;                                  // false: its first message closes it with 1008
  std::unique_ptr<AdmissionToken> token;              // null: nothing to ask again
  std::string protocol;                               // what the 101 names; "" leaves it out
};

/// A refused upgrade: the answer the client gets. With no content type, body and headers, the
/// fixed empty answer of its status.
using Refused = PlainReply;

/// Why an admitted client could not enter its group.
enum class GroupEntry : std::uint8_t {
  kEntered,
  kFull,    // it would open a group past a bound
  kAbsent,  // the group does not exist, and it may open none
};

/// The owner's side of admission. Every call may come from any worker, several at once.
class UpgradeAdmission {
 public:
  virtual ~UpgradeAdmission() = default;
  /// Admits the upgrade or refuses it (logging and counting its refusals itself).
  virtual std::variant<Admitted, Refused> Admit(const UpgradeRequest& request) = 0;
  /// The answer for an upgrade `Admit` admitted whose group could not be entered (`why`).
  virtual Refused NotEntered(const UpgradeRequest& request, const Admitted& admitted, GroupEntry why) = 0;
  /// Before each message of a client admitted as one that sends, with `token`, into `group`: false
  /// keeps the message from the relay and closes the client with 1008. On the client's strand.
  virtual bool MaySend(AdmissionToken& token, std::string_view group) = 0;
  /// After the owner's rules changed (WebSocketServer::ReviewAdmissions): false closes the client
  /// with 1008. `token` is null for a client admitted without one. On the client's strand.
  virtual bool StillAdmitted(const AdmissionToken* token, std::string_view group) = 0;
};

}  // namespace painel
