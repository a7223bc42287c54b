#include "core/certificate_reload.h"

namespace painel {

void ReloadCertificate(WebSocketServer& server, const std::filesystem::path& source) {
  const std::string in_use = server.CertificatePath();
  // systemd's copy is the file as it was at the start: a renewed file is only at its own path.
  if (!source.empty()) server.SetCertificatePath(source.string());
  try {
    server.ReloadCertificate();
  } catch (const WebSocketException& e) {
    server.SetCertificatePath(in_use);
    const std::string path = source.empty() ? in_use : source.string();
    throw WebSocketException(path + ": " + e.what() + " The certificate in use is kept" +
                             (in_use == path ? "." : "; systemd hands the renewed file over when the service restarts."));
  }
}

}  // namespace painel
