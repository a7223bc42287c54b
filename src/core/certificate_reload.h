#pragma once
// A renewed certificate taken in while the server runs.

#include <filesystem>

#include "websocket/server.h"

namespace painel {

/// Reads the certificate again from `source` (the file "Certificado" names) for the clients that
/// connect from now on; clients already connected keep theirs. Empty `source`: the file in use is
/// read again (systemd's copy). A file that cannot be used throws WebSocketException naming the
/// file and the problem, and the certificate in use stays. Without a certificate nothing happens.
void ReloadCertificate(WebSocketServer& server, const std::filesystem::path& source);

}  // namespace painel
