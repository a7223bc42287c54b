#pragma once
// The answers for the files built into the executable: the panel and station pages and the
// operator's page. No I/O: a request in, a reply out.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/built_in_files.h"
#include "websocket/http_types.h"

namespace painel {

/// The policy every built-in page is served with: scripts, styles and connections from the page's
/// own origin only, nothing inline, no framing. A served page connects to no other server, so a
/// crafted "servidor" link cannot lead a desk's key anywhere. `host`: the request's Host, named
/// with ws:// and wss:// for browsers whose 'self' leaves WebSockets out; one that is not a plain
/// host[:port] is left out ('self' alone).
std::string PageSecurityPolicy(std::string_view host);

/// The answer to `request` when its path is one of `files`: 200 with the file (HEAD: without its
/// body), or 304 Not Modified when If-None-Match names its entity tag. nullopt for any other path.
std::optional<PlainReply> BuiltInAnswer(std::span<const BuiltInFile> files, const PlainRequest& request);

/// True when an If-None-Match value names `etag`: "*", or a comma-separated list of entity tags one
/// of which is `etag` by the weak comparison (a "W/" prefix ignored on either side). Anything
/// malformed matches nothing: the full answer is always safe.
bool NoneMatchNames(std::string_view if_none_match, std::string_view etag);

}  // namespace painel
