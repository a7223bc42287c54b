#include "core/built_in_pages.h"

#include <algorithm>
#include <string>

#include "text/text.h"

namespace painel {
namespace {

std::string_view WithoutWeakPrefix(std::string_view tag) {
  return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
}

// Letters, digits and what a host name, an IPv4 or a bracketed IPv6 address and a port hold:
// nothing that could end the policy's directive or start another.
bool IsPlainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

std::string PageSecurityPolicy(std::string_view host) {
  std::string policy = "default-src 'self'; connect-src 'self'";
  if (IsPlainHost(host)) {
    policy.append(" ws://").append(host).append(" wss://").append(host);
  }
  policy += "; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return policy;
}

bool NoneMatchNames(std::string_view if_none_match, std::string_view etag) {
  if_none_match = Trim(if_none_match);
  if (if_none_match == "*") return true;
  etag = WithoutWeakPrefix(etag);
  // Our tags hold no comma, so a tag cut by one can never match: splitting at every comma is safe.
  // Trimmed; an empty item never matches, since our tags carry their quotes.
  for (const std::string_view tag : CommaItems(if_none_match))
    if (WithoutWeakPrefix(Trim(tag)) == etag) return true;
  return false;
}

std::optional<PlainReply> BuiltInAnswer(std::span<const BuiltInFile> files, const PlainRequest& request) {
  const auto file = std::find_if(files.begin(), files.end(),
                                 [&](const BuiltInFile& f) { return f.path == request.path; });
  if (file == files.end()) return std::nullopt;
  PlainReply reply;
  reply.headers.append("ETag: ").append(file->etag).append("\r\n");
  // Stored, but asked about every time: a TV shows a new version at its next load, for a few bytes.
  reply.headers += "Cache-Control: no-cache\r\n";
  // On a 304 too: a browser takes the headers of the revalidation for the copy it shows.
  reply.headers.append("Content-Security-Policy: ").append(PageSecurityPolicy(request.host)).append("\r\n");
  reply.headers += "X-Content-Type-Options: nosniff\r\n";
  reply.headers += "Referrer-Policy: no-referrer\r\n";
  if (!request.if_none_match.empty() && NoneMatchNames(request.if_none_match, file->etag)) {
    reply.status = 304;
    return reply;
  }
  reply.content_type = file->content_type;
  reply.body = file->content;
  return reply;
}

}  // namespace painel
