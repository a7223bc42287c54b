#pragma once
// The answers for the files built into the executable: the panel and station pages and the
// operator's page. No I/O: a request in, a reply out.

#include <optional>
#include <span>
#include <string_view>

#include "core/built_in_files.h"
#include "websocket/server.h"

namespace painel {

/// The policy every built-in page is served with: scripts, styles and connections from the page's
/// own origin (and WebSocket servers, which a page may be pointed at with "servidor"), nothing
/// inline, no framing.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

/// The answer to `request` when its path is one of `files`: 200 with the file (HEAD: without its
/// body), or 304 Not Modified when If-None-Match names its entity tag. nullopt for any other path.
std::optional<PlainReply> BuiltInAnswer(std::span<const BuiltInFile> files, const PlainRequest& request);

/// True when an If-None-Match value names `etag`: "*", or a comma-separated list of entity tags one
/// of which is `etag` by the weak comparison (a "W/" prefix ignored on either side). Anything
/// malformed matches nothing: the full answer is always safe.
bool NoneMatchNames(std::string_view if_none_match, std::string_view etag);

}  // namespace painel
