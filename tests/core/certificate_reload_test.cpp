/*
 * Points a server at a new certificate file through ReloadCertificate and checks which path it
 * ends up with. The suite makes its files once, in a temp folder named after the process id, and
 * each test gets a new server already set to copy.pem. A good file must replace that path; a bad
 * one must raise a WebSocketException and leave the path alone.
 */
#include "core/certificate_reload.h"

#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/self_signed.h"

namespace painel {
namespace {

namespace fs = std::filesystem;

/// A folder with a good certificate (painel.pem, its copy copy.pem) and a file that is none.
class Reload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("painel-reload-test-" + std::to_string(::getpid()));
    ASSERT_TRUE(testing::MakeSelfSignedPem(folder_)) << "the openssl command is needed";
    fs::copy_file(folder_ / "painel.pem", folder_ / "copy.pem");
    std::ofstream(folder_ / "bad.pem") << "not a certificate\n";
  }
  static void TearDownTestSuite() { fs::remove_all(folder_); }
  static std::string File(const char* name) { return (folder_ / name).string(); }

  void SetUp() override {
    server_.SetUseSSL(true);
    server_.SetCertificatePath(File("copy.pem"));  // as systemd hands it over at the start
  }

  WebSocketServer server_;
  // Static because the suite's set-up and tear-down are static and share one folder among the
  // tests.
  static inline fs::path folder_;
};

TEST_F(Reload, ARenewedFileIsReadAtItsOwnPath) {
  ReloadCertificate(server_, File("painel.pem"));
  EXPECT_EQ(server_.CertificatePath(), File("painel.pem"));
}

TEST_F(Reload, ABadFileKeepsTheOneInUseAndSaysSo) {
  try {
    ReloadCertificate(server_, File("bad.pem"));
    FAIL() << "a bad file was taken";
  } catch (const WebSocketException& e) {
    EXPECT_EQ(std::string(e.what()), File("bad.pem") + ": Could not load certificate. The certificate in use is kept;"
                                     " systemd hands the renewed file over when the service restarts.");
  }
  EXPECT_EQ(server_.CertificatePath(), File("copy.pem"));

  server_.SetCertificatePath(File("bad.pem"));  // the file in use itself went bad
  try {
    // With no path given, the reload reads the path already in use again. The message then names
    // that file and has no sentence about systemd handing over another one.
    ReloadCertificate(server_, {});
    FAIL() << "a bad file was taken";
  } catch (const WebSocketException& e) {
    EXPECT_EQ(std::string(e.what()), File("bad.pem") + ": Could not load certificate. The certificate in use is kept.");
  }
}

}  // namespace
}  // namespace painel
