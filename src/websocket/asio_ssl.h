#pragma once
// Boost.Asio's TLS layer, for the sources that run TLS connections; the headers of this folder
// only name asio::ssl::context, so their users need no OpenSSL headers.

#include "websocket/asio.h"

#include <boost/asio/ssl.hpp>
