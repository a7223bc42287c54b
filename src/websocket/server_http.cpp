/*
 * Decides what each HTTP request head gets: an upgrade, a page from the owner's hook, or a fixed
 * status answer. A request judged 101 goes on to admission, which picks the group, the token and
 * the subprotocol, and the connection has to enter that group before the handshake is answered.
 * Until then a refusal can still go out as a plain HTTP reply.
 */
#include "websocket/server.h"

#include <algorithm>

#include "text/text.h"

namespace painel {

void WebSocketServer::DoCommandGet(WebSocketConnection& connection, const http::request_header<>& request) {
  const int status = AnswerStatus(request, [this](std::string_view origin) { return OriginAllowed(origin); });
  if (status == 101) {
    return AdmitUpgrade(connection, request);
  }
  if (status == 403) counters_.RefusedOrigin();  // the one 403 of the fixed answers
  // Only what would be a plain 404 or the root's empty 200 can be the owner's: upgrades stay as
  // they are, and the owner answers "/" only with a page of its own (nullopt: the empty 200).
  const bool head = request.method() == http::verb::head;
  if ((status == 404 || status == 200) && OnPlainGet && (head || request.method() == http::verb::get)) {
    const auto target = request.target();
    const std::string path = DocumentOf({target.data(), target.size()});
    const auto if_none_match = request[http::field::if_none_match];
    const auto host = request[http::field::host];
    const auto authorization = request[http::field::authorization];
    const PlainRequest plain{head, path, {if_none_match.data(), if_none_match.size()}, {host.data(), host.size()},
                             {authorization.data(), authorization.size()}};
    // With nullopt the status found above stands, so a 404 the owner does not claim stays a 404.
    if (auto reply = OnPlainGet(*this, connection, plain)) return connection.Answer(*reply, head);
  }
  connection.Answer(status);
}

void WebSocketServer::AdmitUpgrade(WebSocketConnection& connection, const http::request_header<>& request) {
  const auto target = request.target();
  const WebSocketRequest headers(request);
  const UpgradeRequest upgrade{{target.data(), target.size()}, headers.Protocol(), headers.Origin(), headers.Host(),
                               connection.PeerIP()};
  const auto refuse = [&connection](const Refused& refused) {
    if (refused.content_type.empty() && refused.body.empty() && refused.headers.empty())
      return connection.Answer(refused.status);
    connection.Answer(refused, false);
  };
  Admitted admitted;
  if (admission_) {
    auto verdict = admission_->Admit(upgrade);
    if (const auto* refused = std::get_if<Refused>(&verdict)) return refuse(*refused);
    admitted = std::move(std::get<Admitted>(verdict));
  } else {
    // The other fields keep their defaults: the nameless group, an opener without owner or limit,
    // sending allowed and no token.
    admitted.protocol = FirstProtocol(headers.Protocol());
  }
  // A null opener means the client may only join a group that exists. The pointer looks into
  // `admitted`, which outlives the call.
  const GroupEntry entry = rooms_.Enter(connection, admitted.group, admitted.opener ? &*admitted.opener : nullptr);
  if (entry != GroupEntry::kEntered) {
    return refuse(admission_ ? admission_->NotEntered(upgrade, admitted, entry)
                             : Refused{503, "text/plain; charset=utf-8", "too many rooms\n", {}});
  }
  // The token is moved out only now, since NotEntered above still takes `admitted` whole.
  connection.Admit(std::move(admitted.token), admitted.sends);
  connection.Handshake(request, admitted.protocol);
}

bool WebSocketServer::OriginAllowed(std::string_view origin) const {
  origin = Trim(origin);
  // An empty list lets every origin in, and a request with a missing or blank Origin passes even
  // when the list has entries.
  if (allowed_origins_.empty() || origin.empty()) return true;
  return std::any_of(allowed_origins_.begin(), allowed_origins_.end(),
                     [origin](const std::string& allowed) { return EqualsIgnoringCase(allowed, origin); });
}

}  // namespace painel
