#pragma once
// The socket as OpenSSL sees it: a BIO that reads and writes the descriptor itself, without
// waiting and without buffers of its own. Each platform has its own system calls for it.

#include <openssl/bio.h>

#include "websocket/asio.h"

namespace painel {

/// A BIO over `socket` (non-blocking), which it does not close; null when OpenSSL has no memory
/// for it. A full or empty socket is a retry (SSL_ERROR_WANT_WRITE / WANT_READ), never a wait.
BIO* NewSocketBio(tcp::socket::native_handle_type socket);

}  // namespace painel
