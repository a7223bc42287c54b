/*
 * Checks the text of the unit files that the systemd backend writes and the systemctl calls it
 * makes, leaving the machine's own systemd alone. The first tests call free functions and compare
 * the executable's value and the LoadCredential lines, or expect a ServiceError. The fixture then
 * points a SystemdBackend at temporary folders and at a shell script run in place of systemctl,
 * which appends its arguments to a file the tests read back. The usual order is register,
 * describe, activate, delete, with manage on or off. The last test reads the options from
 * environment variables.
 */
#include "service/systemd_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace painel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct ExecPath {
  const char* name;
  const char* path;
  const char* value;  // nullptr: refused
};
// GoogleTest finds this overload through the argument's namespace, so a failing row prints its
// name rather than the struct's bytes.
void PrintTo(const ExecPath& c, std::ostream* os) { *os << c.name; }

class ExecStartValues : public ::testing::TestWithParam<ExecPath> {};

TEST_P(ExecStartValues, NamesTheExecutableAsSystemdReadsIt) {
  const auto& c = GetParam();
  if (c.value == nullptr) {
    EXPECT_THROW(ExecStartValue(c.path), ServiceError);
  } else {
    EXPECT_EQ(ExecStartValue(c.path), c.value);
  }
}

// A path with blanks comes out in double quotes, and the Utf8 row has blanks too. systemd expands
// %, so 100% has to become 100%%, while $HOME passes unchanged. The nullptr rows are a relative
// path, both kinds of quote, a backslash and a line end, which would break the setting's line in
// two.
INSTANTIATE_TEST_SUITE_P(Paths, ExecStartValues, ::testing::Values(
    ExecPath{"Plain", "/opt/painel/nimbra-painel", "/opt/painel/nimbra-painel"},
    ExecPath{"Blank", "/opt/nimbra painel/nimbra-painel", "\"/opt/nimbra painel/nimbra-painel\""},
    ExecPath{"PercentIsASpecifier", "/opt/100%/nimbra-painel", "/opt/100%%/nimbra-painel"},
    ExecPath{"DollarStaysAsItIs", "/opt/$HOME/nimbra-painel", "/opt/$HOME/nimbra-painel"},
    ExecPath{"Utf8", "/opt/Painel São Paulo/nimbra-painel", "\"/opt/Painel São Paulo/nimbra-painel\""},
    ExecPath{"Relative", "nimbra-painel", nullptr},
    ExecPath{"DoubleQuote", "/opt/a\"b/nimbra-painel", nullptr},
    ExecPath{"SingleQuote", "/opt/a'b/nimbra-painel", nullptr},
    ExecPath{"Backslash", "/opt/a\\b/nimbra-painel", nullptr},
    ExecPath{"Newline", "/opt/a\nb/nimbra-painel", nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(UnitFile, HandsTheCertificateOverUnderItsOwnFileName) {
  // The path is folded before it is written: /opt/painel/../certs/ becomes /opt/certs/. Its last
  // part is also the credential's name, in front of the colon.
  const auto unit = UnitFileText({"Nimbra_Painel_Service", "Nimbra Painel", "/opt/painel/nimbra-painel",
                                  "/opt/painel/../certs/painel-2026_1.pem", {}});
  EXPECT_THAT(unit, HasSubstr("\nLoadCredential=painel-2026_1.pem:/opt/certs/painel-2026_1.pem\n"));
  EXPECT_THAT(unit, HasSubstr("\nDynamicUser=yes\n"));
  EXPECT_THAT(UnitFileText({"Nimbra_Painel_Service", "Nimbra Painel", "/opt/painel/nimbra-painel", {}, {}}),
              Not(HasSubstr("LoadCredential")));
}

TEST(UnitFile, HandsTheKeyFileOverBesideTheCertificate) {
  ServiceSettings settings{"Nimbra_Painel_Service", "Nimbra Painel", "/opt/painel/nimbra-painel",
                           "/opt/painel/painel.pem", "/etc/painel/./chaves.txt"};
  // One pattern spans both lines, which fixes their order: the certificate first, the key file
  // directly below. The ./ in the key file's path is gone.
  EXPECT_THAT(UnitFileText(settings), HasSubstr("\nLoadCredential=painel.pem:/opt/painel/painel.pem\n"
                                                "LoadCredential=chaves.txt:/etc/painel/chaves.txt\n"));
  settings.certificate.clear();
  EXPECT_THAT(UnitFileText(settings), HasSubstr("\nLoadCredential=chaves.txt:/etc/painel/chaves.txt\n"));
  EXPECT_THAT(UnitFileText(settings), Not(HasSubstr("painel.pem")));

  // A relative path and a colon are refused. In LoadCredential= the colon separates the
  // credential's name from its path, so a file name holding one would be ambiguous.
  for (const char* keys : {"chaves.txt", "/opt/chaves:1.txt"}) {
    SCOPED_TRACE(keys);
    settings.keys = keys;
    try {
      UnitFileText(settings);
      // ADD_FAILURE lets the loop go on to the next path, where FAIL would return from the test at
      // once.
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("the key file '") + keys + "'"));
    }
  }
  // systemd's copies are named after the files: two of one name cannot both be handed over.
  settings.certificate = "/opt/a/painel.pem";
  settings.keys = "/opt/b/painel.pem";
  EXPECT_THROW(UnitFileText(settings), ServiceError);
}

TEST(UnitFile, RefusesACertificateSystemdCannotHandOver) {
  // In turn: a relative path, a colon, blanks with a non-ASCII letter, and a path ending in a
  // slash, which has no file name to give the credential. The rule is stricter than for the
  // executable, whose path may hold blanks and accents.
  for (const char* certificate : {"painel.pem", "/opt/a:b.pem", "/opt/certificado São Paulo.pem", "/opt/certs/"}) {
    SCOPED_TRACE(certificate);
    try {
      UnitFileText({"Nimbra_Painel_Service", "Nimbra Painel", "/opt/painel/nimbra-painel", certificate, {}});
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("the certificate '") + certificate + "'"));
    }
  }
}

/// A unit directory and a systemctl that only writes down its arguments.
class SystemdBackendTest : public ::testing::Test {
 protected:
  // The path members are set when this body runs, but their folders are not on disk yet. app/ has
  // to exist before the empty program file can be written into it.
  SystemdBackendTest() {
    fs::create_directory(unit_dir_);
    fs::create_directory(app_dir_);
    testing::WriteText(settings_.executable, "");
    SetSystemctlExitCode(0);
  }

  // Writes the script anew with the given exit code. The calls file is separate and appended to,
  // one line per call, so calls recorded before a change of exit code are kept.
  void SetSystemctlExitCode(int code) {
    testing::WriteText(dir_ / "systemctl",
                       "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "calls").string() + "'\nexit " +
                           std::to_string(code) + "\n");
    // A file created through ofstream is not executable, and the script could not be started
    // without this.
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
  }

  SystemdBackend Backend(bool manage) {
    SystemdOptions options;
    options.unit_dir = unit_dir_;
    options.manage = manage;
    options.systemctl = (dir_ / "systemctl").string();
    options.unmanaged_reason = "not here";
    options.trusted_dir = app_dir_;  // the test's own folder, which root may not own
    return SystemdBackend(options);
  }

  // Returns an empty string when the script has not run, since ReadText yields nothing for a file
  // that cannot be opened.
  std::string Calls() const { return testing::ReadText(dir_ / "calls"); }

  // Declared first because the paths below are built from it, and members are initialised in order
  // of declaration.
  testing::TempDir dir_;
  fs::path unit_dir_ = dir_ / "units";
  fs::path app_dir_ = dir_ / "app";
  fs::path unit_ = unit_dir_ / "Nimbra_Painel_Service.service";
  fs::path drop_ins_ = unit_dir_ / "Nimbra_Painel_Service.service.d";
  ServiceSettings settings_{"Nimbra_Painel_Service", "Nimbra Painel - Servidor ( 5414 )", app_dir_ / "nimbra-painel", {}, {}};
};

TEST_F(SystemdBackendTest, WhereSystemdRunsTheUnitIsEnabledAndDisabledThroughSystemctl) {
  auto backend = Backend(/*manage=*/true);
  backend.RegisterService(settings_);
  EXPECT_EQ(Calls(), "") << "nothing is enabled before the description is written";
  backend.WriteDescription("Nimbra_Painel_Service", "Nimbra Painel - Servidor");
  EXPECT_THAT(backend.ActivateService("Nimbra_Painel_Service"), HasSubstr("enabled"));
  EXPECT_EQ(Calls(), "daemon-reload\nenable Nimbra_Painel_Service.service\n");

  backend.DeleteService("Nimbra_Painel_Service");
  // The record is cumulative, so its first two lines are those of the activation. Deleting adds
  // the disable and then a reload, which makes systemd forget the removed unit.
  EXPECT_EQ(Calls(),
            "daemon-reload\nenable Nimbra_Painel_Service.service\n"
            "disable Nimbra_Painel_Service.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(unit_));
}

TEST_F(SystemdBackendTest, ElsewhereOnlyTheFilesChangeAndTheMessageSaysWhy) {
  auto backend = Backend(/*manage=*/false);
  backend.RegisterService(settings_);
  backend.WriteDescription("Nimbra_Painel_Service", "Nimbra Painel - Servidor");
  EXPECT_THAT(backend.ActivateService("Nimbra_Painel_Service"), HasSubstr("not here"));
  backend.DeleteService("Nimbra_Painel_Service");
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

TEST_F(SystemdBackendTest, AFailingSystemctlIsAnErrorWithItsExitCode) {
  auto backend = Backend(/*manage=*/true);
  backend.RegisterService(settings_);
  // Switched after registering, so that the failure meets ActivateService. Its first call is
  // daemon-reload, which the message names together with the script's 3.
  SetSystemctlExitCode(3);
  try {
    backend.ActivateService("Nimbra_Painel_Service");
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_THAT(e.what(), HasSubstr("daemon-reload ended with exit code 3"));
  }
}

TEST_F(SystemdBackendTest, DescriptionGoesToADropInOnlyWhenTheUnitExists) {
  auto backend = Backend(false);
  // Without a unit this is no error, and not even the drop-in folder is created.
  backend.WriteDescription("Nimbra_Painel_Service", "Nimbra Painel - Servidor");
  EXPECT_FALSE(fs::exists(drop_ins_));

  backend.RegisterService(settings_);
  backend.WriteDescription("Nimbra_Painel_Service", "Nimbra Painel - Servidor");
  EXPECT_THAT(testing::ReadText(drop_ins_ / "description.conf"),
              HasSubstr("[Unit]\nX-Description=Nimbra Painel - Servidor\n"));
}

TEST_F(SystemdBackendTest, ExistingUnitIsRefusedAndKept) {
  testing::WriteText(unit_, "mine");
  try {
    Backend(false).RegisterService(settings_);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()), unit_.string() + ": File exists");
  }
  EXPECT_EQ(testing::ReadText(unit_), "mine");
}

TEST_F(SystemdBackendTest, MissingUnitCannotBeDeletedButItsLeftoversGo) {
  fs::create_directories(drop_ins_ / "nested");
  testing::WriteText(drop_ins_ / "override.conf", "[Service]\n");
  auto backend = Backend(true);
  EXPECT_THROW(backend.DeleteService("Nimbra_Painel_Service"), ServiceError);
  EXPECT_FALSE(fs::exists(dir_ / "calls")) << "systemctl is not asked about a unit that is not there";
  backend.RemoveLeftovers("Nimbra_Painel_Service");
  EXPECT_FALSE(fs::exists(drop_ins_));
  backend.RemoveLeftovers("Nimbra_Painel_Service");  // nothing left: still quiet
}

TEST_F(SystemdBackendTest, AProgramOtherAccountsCanReplaceIsNotRegistered) {
  // app/ open to its group, below the trusted folder: judged, and the unit is not written.
  auto options_trusting = [this](const fs::path& trusted) {
    SystemdOptions options;
    options.unit_dir = unit_dir_;
    options.trusted_dir = trusted;
    return SystemdBackend(options);
  };
  fs::permissions(app_dir_, fs::perms::group_write, fs::perm_options::add);
  try {
    options_trusting(dir_.path()).RegisterService(settings_);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'" + app_dir_.string() + "' "));
    EXPECT_THAT(e.what(), HasSubstr("chmod go-w '" + app_dir_.string() + "'"));
    // The quotes matter: this path is the beginning of app_dir_'s path, so without them the text
    // would be found in the message anyway.
    EXPECT_THAT(e.what(), Not(HasSubstr("'" + dir_.path().string() + "'"))) << "judged past the trusted folder";
  }
  EXPECT_FALSE(fs::exists(unit_));

  // Reached through a link in the open folder, the program is judged where it really lies.
  fs::create_directory(dir_ / "real");
  // Sets mode 0700 whatever the umask left, so the link's target lies in a closed folder while
  // app/ stays open to its group.
  fs::permissions(dir_ / "real", fs::perms::owner_all);
  testing::WriteText(dir_ / "real" / "nimbra-painel", "");
  fs::create_symlink(dir_ / "real" / "nimbra-painel", app_dir_ / "link");
  if (::geteuid() == 0) {  // only root's folders pass: the test's own are root's when it runs as root
    ServiceSettings linked = settings_;
    linked.executable = app_dir_ / "link";
    EXPECT_NO_THROW(options_trusting(dir_.path()).RegisterService(linked));
  }
  // Without a trusted folder every folder up to / is judged, app/ among them.
  EXPECT_THROW(options_trusting({}).RegisterService(settings_), ServiceError);
}

TEST(SystemdOptions, AUnitDirectoryFromTheEnvironmentIsNeverHandedToSystemctl) {
  ::setenv("PAINEL_UNIT_DIR", "/tmp/painel-units", 1);
  ::setenv("PAINEL_TRUSTED_DIR", "/tmp", 1);
  const auto options = SystemdOptionsFromEnvironment();
  ::unsetenv("PAINEL_UNIT_DIR");
  EXPECT_EQ(options.unit_dir, "/tmp/painel-units");
  EXPECT_FALSE(options.manage);
  EXPECT_THAT(options.unmanaged_reason, HasSubstr("PAINEL_UNIT_DIR"));
  EXPECT_EQ(options.trusted_dir, "/tmp");
  // For the system's own unit directory every folder up to / is judged, whatever is set.
  EXPECT_EQ(SystemdOptionsFromEnvironment().trusted_dir, "");
  ::unsetenv("PAINEL_TRUSTED_DIR");
}

}  // namespace
}  // namespace painel
