// The Windows backend against the real service control manager and registry (Wine's in the
// build), under a service name of its own.

#include "service/scm_backend.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

namespace painel {
namespace {

std::wstring ReadDescription(std::string_view name) {
  wchar_t value[256];
  DWORD size = sizeof value;
  const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), L"Description",
                                      RRF_RT_REG_SZ, nullptr, value, &size);
  return status == ERROR_SUCCESS ? std::wstring(value) : L"<none>";
}

// A key that can't be opened for reading counts as absent, whatever the reason.
bool KeyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

/// A service registration that exists only for one test; removed afterwards whatever happened.
class ScmBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine gives its one user full rights on every file: counted among the administrators here,
    // so that the folders below pass the install's check of who may write to them.
    SetEnvironmentVariableW(L"PAINEL_TRUSTED_SID", L"S-1-5-21-0-0-0-1000");
    // The result is ignored because the folder may be there already from an earlier test.
    CreateDirectoryW(L"C:\\Program Files\\Nimbra", nullptr);
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"PAINEL_TRUSTED_SID", nullptr);
    // DeleteService throws when nothing is registered, as after the uninstall and leftovers tests.
    // That is no failure here, and the key still has to be cleared afterwards.
    try {
      backend_.DeleteService(name_);
    } catch (const ServiceError&) {
    }
    backend_.RemoveLeftovers(name_);
  }

  /// The registered configuration, read back from the service manager.
  QUERY_SERVICE_CONFIGW* Config() {
    // Returns null if the service can't be opened or queried, which the tests read as "not
    // registered". The strings in the result point into `config_buffer_`, so they hold only until
    // the next call. Widening the name character by character works because it is plain ASCII.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, std::wstring(name_.begin(), name_.end()).c_str(),
                                     SERVICE_QUERY_CONFIG);
    DWORD needed = 0;
    const bool ok = service && QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(
                                                                config_buffer_), sizeof config_buffer_, &needed);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return ok ? reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config_buffer_) : nullptr;
  }

  // The process id keeps test programs running at the same time apart. Tests of one process share
  // the name, so each depends on TearDown having removed the previous registration.
  std::string name_ = "Nimbra_Painel_Test_" + std::to_string(GetCurrentProcessId());
  ScmBackend backend_;
  // Aligned for the struct placed at its start; the space behind it takes the strings the struct
  // points to.
  alignas(QUERY_SERVICE_CONFIGW) unsigned char config_buffer_[8192];
};

TEST_F(ScmBackendTest, InstallsWithTheServiceSettingsAndItsDescription) {
  const std::filesystem::path exe = L"C:\\Program Files\\Nimbra\\nimbra-painel.exe";
  backend_.RegisterService({name_, "Nimbra Painel - Servidor ( 5414 )", exe, {}, {}});
  backend_.WriteDescription(name_, "Nimbra Painel - Servidor");

  const auto* config = Config();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  // The path contains a blank and so must be registered in quotes; otherwise Windows could take
  // C:\Program for the program and the rest for its arguments.
  EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"\"C:\\Program Files\\Nimbra\\nimbra-painel.exe\"");
  EXPECT_EQ(std::wstring(config->lpDisplayName), L"Nimbra Painel - Servidor ( 5414 )");
  EXPECT_EQ(std::wstring(config->lpServiceStartName), L"NT AUTHORITY\\LocalService");
  EXPECT_EQ(ReadDescription(name_), L"Nimbra Painel - Servidor");
}

TEST_F(ScmBackendTest, ASecondInstallFailsWithTheSystemsText) {
  backend_.RegisterService({name_, "first", "C:\\a.exe", {}, {}});
  try {
    backend_.RegisterService({name_, "second", "C:\\a.exe", {}, {}});
    FAIL() << "installed twice";
  } catch (const ServiceError& e) {
    // The wording depends on the system and its language, so the test asks only that there is
    // some.
    EXPECT_NE(std::string(e.what()), "");
  }
  // The failed second install must leave the first registration as it was.
  EXPECT_EQ(std::wstring(Config()->lpDisplayName), L"first");
}

TEST_F(ScmBackendTest, AFolderOthersMayWriteToIsRefusedAndNothingIsRegistered) {
  SetEnvironmentVariableW(L"PAINEL_TRUSTED_SID", nullptr);  // the prefix's user is any account now
  try {
    backend_.RegisterService({name_, "display", "C:\\Program Files\\Nimbra\\nimbra-painel.exe", {}, {}});
    FAIL() << "registered";
  } catch (const ServiceError& e) {
    // The account's display name stands between the two parts compared here and differs from
    // system to system, so it is left out.
    EXPECT_NE(std::string(e.what()).find("'C:\\Program Files\\Nimbra' lets "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(S-1-5-21-0-0-0-1000): FILE_ADD_FILE"), std::string::npos) << e.what();
  }
  // The refusal has to come before the service is created, since RegisterService would otherwise
  // leave a registration behind when it throws.
  EXPECT_EQ(Config(), nullptr);
}

TEST_F(ScmBackendTest, UninstallRemovesTheRegistrationAndItsKey) {
  backend_.RegisterService({name_, "display", "C:\\a.exe", {}, {}});
  backend_.WriteDescription(name_, "description");
  backend_.DeleteService(name_);
  backend_.RemoveLeftovers(name_);
  EXPECT_EQ(Config(), nullptr);
  EXPECT_FALSE(KeyExists(ServiceKeyPath(name_)));
  // Deleting a service that is gone is an error, not a silent success.
  EXPECT_THROW(backend_.DeleteService(name_), ServiceError);
}

TEST_F(ScmBackendTest, LeftoversGoEvenWithoutARegistration) {
  HKEY key = nullptr;
  const std::wstring path = ServiceKeyPath(name_) + L"\\Parameters";
  // RegCreateKeyExW also creates the missing keys above the last one, so the service's key now
  // exists without a registration. The subkey means RemoveLeftovers has to delete a whole tree,
  // not just an empty key.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  backend_.RemoveLeftovers(name_);
  EXPECT_FALSE(KeyExists(ServiceKeyPath(name_)));
}

TEST_F(ScmBackendTest, NoDescriptionWithoutARegistration) {
  // The call neither throws nor creates the service's key, which would otherwise stay behind as a
  // leftover of a service that never existed.
  backend_.WriteDescription(name_, "description");
  EXPECT_FALSE(KeyExists(ServiceKeyPath(name_)));
}

TEST(ServiceCommandLine, QuotesAPathWithABlankOnly) {
  EXPECT_EQ(ServiceCommandLine(L"C:\\Nimbra\\nimbra-painel.exe"), L"C:\\Nimbra\\nimbra-painel.exe");
  EXPECT_EQ(ServiceCommandLine(L"C:\\Program Files\\nimbra-painel.exe"),
            L"\"C:\\Program Files\\nimbra-painel.exe\"");
}

TEST(ServiceOutsideTheServiceManager, ServeFailsWithTheSystemsText) {
  ScmBackend backend;
  try {
    // The test program wasn't started by the service manager, so Serve can't connect to it and
    // must throw instead of returning as if the service had run.
    backend.Serve([] {});
    FAIL() << "served without a service manager";
  } catch (const ServiceError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

}  // namespace
}  // namespace painel
