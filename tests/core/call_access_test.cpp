/*
 * Checks the decisions taken on a WebSocket upgrade request: which subprotocol to answer, which
 * key the client presented, which room the path names, and how refusals are reported. The first
 * three are free functions run against tables of cases, whose failure text carries the input. The
 * last test drives a single CallAccess through several refusals, so its log and counters build up
 * from call to call.
 */
#include "core/call_access.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace painel {
namespace {

TEST(UpgradeAdmission, TheAnsweredProtocolNeverEchoesAKeyBesideAnotherProtocol) {
  struct Case { const char* offered; bool keys; const char* answered; };
  // With keys on, the answer is the first entry that is not a "chave." one, once blanks are
  // trimmed and empty entries skipped: " chave.K ,, chat , nimbra-painel" gives "chat". When
  // nothing but keys is offered, the first of them comes back.
  for (const auto& c : {Case{"nimbra-painel, chave.K", true, "nimbra-painel"},
                        Case{"chave.K, nimbra-painel", true, "nimbra-painel"},
                        Case{" chave.K ,, chat , nimbra-painel", true, "chat"},
                        Case{"chave.K", true, "chave.K"},
                        Case{"chave.K, chave.L", true, "chave.K"},
                        Case{"", true, ""},
                        Case{"chave.K, nimbra-painel", false, "chave.K"},  // keys off: as before
                        Case{"chat, superchat", false, "chat"}})
    EXPECT_EQ(AnsweredProtocol(c.offered, c.keys), c.answered) << c.offered << " keys=" << c.keys;
}

TEST(UpgradeAdmission, PresentedKeyFromTheQueryFirstThenTheSubprotocol) {
  // An empty key and no key are different results: "/?chave" gives "", while "/?chaves=abc" gives
  // nullopt.
  struct Case { const char* target; const char* protocols; std::optional<std::string> key; };
  for (const auto& c : {Case{"/?chave=abc", "", "abc"}, Case{"/triagem?x=1&chave=abc&y=2#f", "", "abc"},
                        Case{"/?chave=a%2Db", "", "a-b"}, Case{"/?chave=", "", ""}, Case{"/?chave", "", ""},
                        Case{"/?chaves=abc", "", std::nullopt}, Case{"/?xchave=abc", "", std::nullopt},
                        Case{"/", "nimbra-painel, chave.def", "def"}, Case{"/", "chave.", ""},
                        Case{"/?chave=abc", "chave.def", "abc"}, Case{"/", "nimbra-painel", std::nullopt},
                        Case{"/#chave=abc", "", std::nullopt}})
    EXPECT_EQ(PresentedKey(c.target, c.protocols), c.key) << c.target << " | " << c.protocols;
}

TEST(UpgradeAdmission, RoomsAreNamedByTheDecodedPath) {
  struct Case { const char* target; std::optional<std::string> room; };
  const std::string longest(64, 'r');
  // The rules apply to the decoded text: "%61" passes as a plain "a", but "/a%2Fb" is refused just
  // as "/a/b" is.
  for (const auto& c : {Case{"/", ""}, Case{"", ""}, Case{"/?chave=x", ""}, Case{"/triagem", "triagem"},
                        Case{"/Sala_2.b-c?chave=x", "Sala_2.b-c"}, Case{"/tri%61gem", "triagem"},
                        Case{"ws://host:5414/triagem", "triagem"}, Case{"http://host:5414", ""},
                        Case{"/triagem/", std::nullopt}, Case{"/a/b", std::nullopt}, Case{"/a%2Fb", std::nullopt},
                        Case{"/a b", std::nullopt}, Case{"/%C3%A7", std::nullopt}, Case{"//", std::nullopt},
                        Case{"*", std::nullopt}})
    EXPECT_EQ(RoomOf(c.target), c.room) << c.target;
  // 64 characters is the longest name taken; one more is refused, not cut.
  EXPECT_EQ(RoomOf("/" + longest), longest);
  EXPECT_EQ(RoomOf("/" + longest + "r"), std::nullopt);
}

TEST(UpgradeAdmission, RoomsPastTheBoundAreLoggedOnceASecondAndEveryRefusalCounted) {
  WebSocketServer server;
  ServerLog log;
  Config config;
  config.salas = 1;
  CallAccess access(server, log, config, "PAINEL.INI");
  const UpgradeRequest request{"/nova", "", "", "", "10.0.0.9"};
  Admitted admitted;
  admitted.group = "nova";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(access.NotEntered(request, admitted, GroupEntry::kFull).status, 503);
  EXPECT_EQ(access.NotEntered(request, admitted, GroupEntry::kAbsent).body,
            "No room /nova is open: a client with a key opens it.\n");
  EXPECT_EQ(std::get<Refused>(access.Admit({"/a/b", "", "", "", "10.0.0.9"})).status, 400);
  // The three full refusals fall within one second and share one line; the other two refusals add
  // none.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"#Salas esgotadas: 10.0.0.9"});
  using Counts = std::vector<std::pair<const char*, std::uint64_t>>;
  const Counts counts = access.Refusals();
  // The order is not that of the refusals: rooms_full happened first above but is listed last.
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_STREQ(counts[0].first, "room_name");
  EXPECT_STREQ(counts[1].first, "no_room");
  EXPECT_STREQ(counts[2].first, "rooms_full");
  EXPECT_EQ(counts[2].second, 3u);
}

}  // namespace
}  // namespace painel
