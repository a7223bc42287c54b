/*
 * Checks which Host header values a server accepts. HostNames::Parse builds the set of names from
 * a configured list and two further names, and Allows compares a header with it; a list that
 * cannot be parsed raises ConfigError instead.
 */
#include "core/host_names.h"

#include <gtest/gtest.h>

#include "core/config.h"

namespace painel {
namespace {

struct HostCase {
  const char* host;
  bool allowed;
};

TEST(HostNames, TheServersOwnNamesAndAnyAddressOnly) {
  // The capitals and the final dot in "Painel-2.Example." are deliberate: "painel-2.example" must
  // still match. Names match whole, so neither "clinica.lan" nor "painel.clinica.lan.evil.example"
  // passes.
  const HostNames names = HostNames::Parse("painel.clinica.lan, Painel-2.Example.", "recepcao-pc", "localhost");
  for (const HostCase& c : {
           HostCase{"", true},  // no Host header: no browser
           {"127.0.0.1", true},
           {"192.168.0.10:5414", true},
           {"[::1]:5414", true},
           {"[fe80::1]", true},
           {"localhost:5414", true},
           {"app.localhost", true},
           {"PAINEL.clinica.lan:5414", true},
           {"painel.clinica.lan.", true},
           {"painel-2.example", true},
           {"recepcao-pc:80", true},
           {"evil.example", false},
           {"evil.example:5414", false},
           {"painel.clinica.lan.evil.example", false},
           {"clinica.lan", false},
           {"localhost.evil.example", false},
           {"[::1", false},
           {"[::1]x", false},
           {"[evil.example]", false},
           {"painel.clinica.lan:", false},
           {"painel.clinica.lan:80x", false},
           {"painel.clinica.lan@evil.example", false},
       })
    EXPECT_EQ(names.Allows(c.host), c.allowed) << c.host;
}

TEST(HostNames, AnEntryThatIsNoHostNameNamesItself) {
  for (const char* list : {"painel.lan, http://evil", "a b", "-x", "painel.lan:5414"}) {
    try {
      HostNames::Parse(list, "", "");
      ADD_FAILURE() << list;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("\"Nomes\""), std::string::npos) << e.what();
      // The message must hold the whole list as written, even where only its second entry is bad.
      EXPECT_NE(std::string(e.what()).find(list), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace painel
