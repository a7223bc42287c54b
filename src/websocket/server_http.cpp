#include "websocket/server.h"

#include <algorithm>

#include "text/text.h"

namespace painel {

void WebSocketServer::DoCommandGet(WebSocketConnection& connection, const http::request_header<>& request) {
  const int status = AnswerStatus(request, [this](std::string_view origin) { return OriginAllowed(origin); });
  if (status == 101) {
    if (AdmitUpgrade(connection, request)) connection.Handshake(request);
    return;
  }
  // Only what would be a plain 404 or the root's empty 200 can be the owner's: upgrades stay as
  // they are, and the owner answers "/" only with a page of its own (nullopt: the empty 200).
  const bool head = request.method() == http::verb::head;
  if ((status == 404 || status == 200) && OnPlainGet && (head || request.method() == http::verb::get)) {
    const auto target = request.target();
    const std::string path = DocumentOf({target.data(), target.size()});
    const auto if_none_match = request[http::field::if_none_match];
    const auto host = request[http::field::host];
    const PlainRequest plain{head, path, {if_none_match.data(), if_none_match.size()}, {host.data(), host.size()}};
    if (auto reply = OnPlainGet(*this, connection, plain)) return connection.Answer(*reply, head);
  }
  connection.Answer(status);
}

bool WebSocketServer::AdmitUpgrade(WebSocketConnection& connection, const http::request_header<>& request) {
  const auto target = request.target();
  std::string room;
  if (RoomsOn()) {
    auto named = RoomOf({target.data(), target.size()});
    if (!named) {
      connection.Answer(PlainReply{400, "text/plain; charset=utf-8",
                                   "Bad room: the path names a room of 1 to 64 letters, digits, '.', '_' or '-'.\n", {}});
      return false;
    }
    room = std::move(*named);
  }
  if (policy_) {
    const WebSocketRequest headers(request);
    const std::optional<std::string> key = PresentedKey({target.data(), target.size()}, headers.Protocol());
    // Read before the key is judged: a change in between is judged again at the first message.
    const std::uint64_t generation = policy_->Generation();
    const auto verdict = key ? policy_->Admit(std::string_view(*key), room) : policy_->Admit(std::nullopt, room);
    if (verdict == SendPolicy::Verdict::kRefused) {
      try {
        if (OnKeyRefused) OnKeyRefused(*this, connection);
      } catch (const std::exception& e) {
        ReportHandlerError(e.what());
      }
      connection.Answer(403);
      return false;
    }
    if (verdict == SendPolicy::Verdict::kStation) connection.AdmitAsStation(*key, generation);
  }
  if (!EnterRoom(connection, room)) {
    // A flood of invented names must not fill the log: one line a second says it goes on.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto next = rooms_full_reported_.load(std::memory_order_relaxed);
    const auto second = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
    if (now >= next && rooms_full_reported_.compare_exchange_strong(next, now + second, std::memory_order_relaxed)) {
      try {
        if (OnRoomsFull) OnRoomsFull(*this, connection);
      } catch (const std::exception& e) {
        ReportHandlerError(e.what());
      }
    }
    connection.Answer(PlainReply{503, "text/plain; charset=utf-8", "too many rooms\n", {}});
    return false;
  }
  return true;
}

bool WebSocketServer::OriginAllowed(std::string_view origin) const {
  origin = Trim(origin);
  if (allowed_origins_.empty() || origin.empty()) return true;
  return std::any_of(allowed_origins_.begin(), allowed_origins_.end(),
                     [origin](const std::string& allowed) { return EqualsIgnoringCase(allowed, origin); });
}

}  // namespace painel
