// TLS on the server's port: activation's demands beyond those the executable shows, and what
// becomes of a peer whose TLS handshake never ends. Relaying over wss://, refused clients, bad
// files and renewal are driven through the executable by tests/integration/test_tls.py.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/self_signed.h"
#include "websocket/server.h"

namespace painel {
namespace {

namespace fs = std::filesystem;

/// A folder with a self-signed certificate and its key in one PEM file, made by the openssl command.
class TlsFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("painel-tls-test-" + std::to_string(::getpid()));
    ASSERT_TRUE(testing::MakeSelfSignedPem(folder_)) << "the openssl command is needed";
  }
  static void TearDownTestSuite() { fs::remove_all(folder_); }

  static std::string File(const char* name) { return (folder_ / name).string(); }

  static inline fs::path folder_;
};

struct CertificateCase {
  const char* name;
  bool use_ssl;
  const char* file;  // in the test folder; "" for no path
  const char* error;
};

void PrintTo(const CertificateCase& row, std::ostream* out) { *out << row.name; }

class ActivationWithCertificate : public TlsFiles, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(ActivationWithCertificate, FailsWithTheTextAndStaysInactive) {
  const auto& param = GetParam();
  WebSocketServer server(0);
  server.SetUseSSL(param.use_ssl);
  if (*param.file) server.SetCertificatePath(File(param.file));
  try {
    server.SetActive(true);
    ADD_FAILURE() << "activation succeeded";
  } catch (const WebSocketException& e) {
    EXPECT_STREQ(e.what(), param.error);
  }
  EXPECT_FALSE(server.Active());
}

INSTANTIATE_TEST_SUITE_P(
    Tls, ActivationWithCertificate,
    ::testing::Values(
        CertificateCase{"TlsWithoutAPath", true, "", "Could not load certificate."},
        // A set file is loaded whether TLS is on or not: a bad one shows at start, not later.
        CertificateCase{"TlsOffWithAMissingFile", false, "missing.pem", "Could not load certificate."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(TlsFiles, AHandshakeThatNeverEndsIsDroppedWithoutEvents) {
  WebSocketServer server(0);
  server.SetUseSSL(true);
  server.SetCertificatePath(File("painel.pem"));
  ServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(100);
  server.SetLimits(limits);
  std::atomic<int> events{0};
  server.OnConnect = [&](WebSocketServer&, WebSocketConnection&) { ++events; };
  server.OnDisconnect = [&](WebSocketServer&, WebSocketConnection&) { ++events; };
  server.SetActive(true);

  asio::io_context io;
  tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(server.Port())});
  char byte;
  boost::system::error_code read_error;
  silent.async_read_some(asio::buffer(&byte, 1),
                         [&](const boost::system::error_code& ec, std::size_t) { read_error = ec; });
  io.run_for(std::chrono::seconds(60));  // only a server that never drops it waits this long
  EXPECT_EQ(read_error, asio::error::eof);

  // A handshake still pending when the server stops neither holds the stop up nor is reported.
  tcp::socket pending(io);
  pending.connect(silent.remote_endpoint());
  const std::uint8_t record_start[] = {0x16, 0x03, 0x01, 0x00, 0x40};
  asio::write(pending, asio::buffer(record_start));
  server.SetActive(false);
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace painel
