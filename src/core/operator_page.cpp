#include "core/operator_page.h"

#include "core/built_in_files.h"
#include "core/built_in_pages.h"
#include "text/text.h"

namespace painel {
namespace {

long long MillisecondsOf(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::string_view KindOf(const ConnectionInfo& client) {
  if (!client.upgraded) return "http";
  return client.station ? "estacao" : "painel";
}

}  // namespace

std::string OperatorStateJson(const OperatorView& view) {
  std::string json;
  json.reserve(256 + view.clients.size() * 96 + view.log.size() * 80);
  json += "{\"versao\":";
  AppendJsonString(json, view.version);
  json += ",\"agora\":" + std::to_string(MillisecondsOf(view.now));
  json += ",\"estado\":";
  json += view.stopping ? "\"parando\"" : "\"ativo\"";
  json += ",\"porta\":" + std::to_string(view.port);
  json += ",\"tls\":";
  json += view.tls ? "true" : "false";
  json += ",\"conexoes\":" + std::to_string(view.connections);
  json += ",\"clientes\":[";
  for (std::size_t i = 0; i < view.clients.size(); ++i) {
    const ConnectionInfo& client = view.clients[i];
    if (i > 0) json += ',';
    json += "{\"endereco\":";
    AppendJsonString(json, client.address);
    json += ",\"desde\":" + std::to_string(MillisecondsOf(client.accepted));
    json += ",\"fila\":" + std::to_string(client.queued);
    json += ",\"tipo\":\"";
    json += KindOf(client);
    json += "\",\"sala\":";
    AppendJsonString(json, client.room);
    json += '}';
  }
  json += "],\"backplane\":";
  if (view.backplane) {
    json += "{\"canal\":";
    AppendJsonString(json, view.backplane_channel);
    json += ",\"conectado\":";
    json += view.backplane_up ? "true" : "false";
    json += '}';
  } else {
    json += "null";
  }
  json += ",\"log\":[";
  for (std::size_t i = 0; i < view.log.size(); ++i) {
    if (i > 0) json += ',';
    json += "{\"hora\":" + std::to_string(MillisecondsOf(view.log[i].time)) + ",\"linha\":";
    AppendJsonString(json, OneLine(view.log[i].text));
    json += '}';
  }
  json += "]}";
  return json;
}

std::optional<PlainReply> OperatorPage::Answer(std::string_view peer_ip, const PlainRequest& request) const {
  if (!Allows(peer_ip)) return std::nullopt;
  if (request.path != "/operador/estado") return BuiltInAnswer(OperatorFiles(), request);
  PlainReply reply{200, "application/json; charset=utf-8", OperatorStateJson(read_()), {}};
  // Read anew every time; nothing of it is kept by a cache or a proxy.
  reply.headers = "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  return reply;
}

}  // namespace painel
