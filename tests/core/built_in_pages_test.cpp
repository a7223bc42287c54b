/*
 * Checks the built-in web pages from their embedded bytes up to the HTTP answers: the file tables
 * against the source tree, the matching of If-None-Match, the content security policy derived from
 * a Host, and the operator page with its address list, keys and JSON state. ReadSource and Find
 * supply the two sides of the byte comparison, and Find also yields the tag that a conditional
 * request sends back. The operator tests pass in the callback that builds the view and record its
 * calls, which tells a refused request from one that read the server's state. The source tree must
 * be readable at run time.
 */
#include "core/built_in_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "core/built_in_files.h"
#include "core/operator_page.h"
#include "core/station_keys.h"
#include "temp_dir.h"

namespace painel {
namespace {

// PAINEL_SOURCE_DIR is a path of the build machine: under Wine "/work/..." is read on the drive of
// the current folder, Z:, which Wine maps to the Linux root.
std::string ReadSource(const std::filesystem::path& relative) {
  const std::filesystem::path path = std::filesystem::path(PAINEL_SOURCE_DIR) / relative;
  // Binary mode keeps Windows from turning CRLF into LF, which would break a byte-for-byte
  // comparison.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the source file " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

// The reference points into the storage behind the span, so it lasts as long as that storage.
// Paths match exactly, and a missing one throws, which fails the test with the path in the
// message.
const BuiltInFile& Find(std::span<const BuiltInFile> files, std::string_view path) {
  for (const auto& file : files)
    if (file.path == path) return file;
  throw std::runtime_error("not built in: " + std::string(path));
}

// Every file the pages load is built in, byte for byte as in the source tree, with its type.
TEST(BuiltInFiles, AreTheSourceFilesWithTheirTypesAndDistinctTags) {
  struct Row { std::string_view path; const char* source; std::string_view type; };
  const Row rows[] = {
      {"/", "src/core/root/index.html", "text/html; charset=utf-8"},
      {"/painel", "examples/panel.html", "text/html; charset=utf-8"},
      {"/estacao", "examples/station.html", "text/html; charset=utf-8"},
      {"/painel.css", "examples/painel.css", "text/css; charset=utf-8"},
      {"/nimbra.js", "examples/nimbra.js", "text/javascript; charset=utf-8"},
      {"/panel.js", "examples/panel.js", "text/javascript; charset=utf-8"},
      {"/station.js", "examples/station.js", "text/javascript; charset=utf-8"},
  };
  // Equal sizes catch a file added to the table without a row here; the loop alone looks up only
  // the paths it already knows.
  EXPECT_EQ(PageFiles().size(), std::size(rows));
  std::set<std::string_view> tags;
  for (const Row& row : rows) {
    const BuiltInFile& file = Find(PageFiles(), row.path);
    EXPECT_EQ(file.content, ReadSource(row.source)) << row.path;
    EXPECT_EQ(file.content_type, row.type) << row.path;
    // Strong (no W/), quoted, and different for different content.
    ASSERT_GE(file.etag.size(), 3u);
    // The length check above makes front() and back() valid: three is two quotes around at least
    // one character.
    EXPECT_EQ(file.etag.front(), '"');
    EXPECT_EQ(file.etag.back(), '"');
    // insert() reports false in `second` when the tag is already in the set, so two files sharing
    // a tag fail here.
    EXPECT_TRUE(tags.insert(file.etag).second) << row.path;
  }
  EXPECT_EQ(Find(OperatorFiles(), "/operador").content, ReadSource("src/core/operator/operador.html"));
  EXPECT_EQ(Find(OperatorFiles(), "/operador.js").content, ReadSource("src/core/operator/operador.js"));
}

struct NoneMatch { const char* name; std::string header; bool matches; };
// gtest finds this by argument-dependent lookup and prints the row's name on failure instead of
// the raw bytes of the struct.
void PrintTo(const NoneMatch& row, std::ostream* os) { *os << row.name; }
class NoneMatchTest : public ::testing::TestWithParam<NoneMatch> {};

// The tag compared against is `"abc"` with its quotes as part of it, which is why the bare word
// abc must not match.
TEST_P(NoneMatchTest, NamesTheTagOrNot) {
  EXPECT_EQ(NoneMatchNames(GetParam().header, "\"abc\""), GetParam().matches);
}

// A star counts only when it is the whole header, blanks aside, and a W/ prefix does not prevent a
// match. The row names become test name suffixes, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Headers, NoneMatchTest,
    ::testing::Values(NoneMatch{"Same", "\"abc\"", true},
                      NoneMatch{"Any", " * ", true},
                      NoneMatch{"InAList", "\"x\", \"abc\" ,\"y\"", true},
                      NoneMatch{"WeakFormComparesWeakly", "W/\"abc\"", true},
                      NoneMatch{"Other", "\"abd\"", false},
                      NoneMatch{"Unquoted", "abc", false},
                      NoneMatch{"Prefix", "\"ab", false},
                      NoneMatch{"StarInAList", "\"x\", *", false},
                      NoneMatch{"OnlyCommas", ",,,", false},
                      NoneMatch{"Empty", "", false}),
    [](const auto& row) { return std::string(row.param.name); });

// The CRLF pins the end of the line: "Cache-Control: no-cache" is not found in a header that goes
// on with ", no-store".
bool HasHeader(const PlainReply& reply, std::string_view line) {
  return reply.headers.find(std::string(line) + "\r\n") != std::string::npos;
}

// The page's own server and nothing else; a Host that could smuggle a directive in is left out.
TEST(PageSecurityPolicy, ConnectsOnlyToThePagesOwnOrigin) {
  // The semicolon in each expected text closes the directive, so the match covers its whole source
  // list. For "evil; connect-src *" the list must end right after 'self', with no WebSocket source
  // at all.
  const struct { std::string_view host; std::string_view connect; } cases[] = {
      {"10.0.0.5:5414", "connect-src 'self' ws://10.0.0.5:5414 wss://10.0.0.5:5414;"},
      {"[::1]:8080", "connect-src 'self' ws://[::1]:8080 wss://[::1]:8080;"},
      {"", "connect-src 'self';"},
      {"evil; connect-src *", "connect-src 'self';"},
      {"a b", "connect-src 'self';"},
  };
  for (const auto& row : cases) {
    const std::string policy = PageSecurityPolicy(row.host);
    EXPECT_NE(policy.find(row.connect), std::string::npos) << row.host << ": " << policy;
    EXPECT_EQ(policy.find("ws: "), std::string::npos) << policy;
  }
}

TEST(BuiltInAnswer, ServesTheFileWithItsTagAndPolicyOrNotModified) {
  const BuiltInFile& page = Find(PageFiles(), "/painel");
  const std::string etag_line = "ETag: " + std::string(page.etag);

  // The third field is the client's If-None-Match value, empty for an unconditional request, and
  // the fourth is the Host that ends up in the policy.
  const auto full = BuiltInAnswer(PageFiles(), {false, "/painel", "", "painel.lan:5414"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, page.content);
  EXPECT_EQ(full->content_type, "text/html; charset=utf-8");
  for (const std::string& line : {etag_line, std::string("Cache-Control: no-cache"), std::string("X-Content-Type-Options: nosniff"),
                                 std::string("Referrer-Policy: no-referrer"),
                                 std::string("Content-Security-Policy: default-src 'self'; connect-src 'self' "
                                             "ws://painel.lan:5414 wss://painel.lan:5414; img-src 'self' data:; "
                                             "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")})
    EXPECT_TRUE(HasHeader(*full, line)) << line;

  // An old copy gets the page again; the copy in hand gets 304 with the same headers, no body.
  EXPECT_EQ(BuiltInAnswer(PageFiles(), {false, "/painel", "\"old\"", "painel.lan:5414"})->status, 200);
  const auto same = BuiltInAnswer(PageFiles(), {false, "/painel", page.etag, "painel.lan:5414"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");
  EXPECT_EQ(same->content_type, "");
  EXPECT_EQ(same->headers, full->headers);

  // Near misses: a trailing slash, another case, a source file's name, a path of the operator's
  // own table, and no path at all.
  for (const std::string_view path : {"/painel/", "/Painel", "/panel.html", "/operador", ""})
    EXPECT_FALSE(BuiltInAnswer(PageFiles(), {false, path, "", {}})) << path;
}

TEST(OperatorPage, AnswersOnlyTheAllowedAddresses) {
  int reads = 0;
  // The callback holds `reads` by reference, so the counter is declared before the page. Without a
  // keyring the address alone decides, and a refused client gets no answer at all rather than a
  // 403.
  const OperatorPage page(AllowedNetworks::Parse("10.0.0.0/8, ::1"), nullptr, [&reads](const StationKey*) {
    ++reads;
    return OperatorView{};
  });
  EXPECT_TRUE(page.Enabled());
  EXPECT_FALSE(page.Answer("127.0.0.1", {false, "/operador", "", {}}));
  EXPECT_FALSE(page.Answer("127.0.0.1", {false, "/operador/estado", "", {}}));
  EXPECT_EQ(reads, 0);  // a refused client costs no reading of the server
  EXPECT_EQ(page.Answer("10.1.2.3", {false, "/operador", "", {}})->content_type, "text/html; charset=utf-8");
  // The long spelling matches the list's "::1", so addresses are not compared as text.
  EXPECT_EQ(page.Answer("0:0:0:0:0:0:0:1", {false, "/operador.css", "", {}})->status, 200);
  const auto state = page.Answer("10.1.2.3", {false, "/operador/estado", "", {}});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->content_type, "application/json; charset=utf-8");
  // Three requests were answered, but only the state one called the callback; the page and its
  // stylesheet need no view.
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(page.Answer("10.1.2.3", {false, "/painel", "", {}}));  // the pages are not the operator's
  EXPECT_FALSE(page.Answer("10.1.2.3", {false, "/operador/", "", {}}));

  const OperatorPage off(AllowedNetworks::Parse(""), nullptr, [](const StationKey*) { return OperatorView{}; });
  EXPECT_FALSE(off.Enabled());
  EXPECT_FALSE(off.Answer("127.0.0.1", {false, "/operador", "", {}}));
}

TEST(OperatorPage, StateIsJsonOfEveryPart) {
  using std::chrono::milliseconds;
  OperatorView view;
  view.port = 5414;
  view.tls = true;
  view.version = "1.0";
  view.now = std::chrono::system_clock::time_point(milliseconds(1700000000500));
  view.connections = 4;
  const auto at = [](long long ms) { return std::chrono::system_clock::time_point(milliseconds(ms)); };
  // The two flags choose "tipo": true and true give "estacao", true and false "painel", false and
  // false "http".
  view.clients = {{"10.0.0.7", at(1700000000000), true, true, 0, "triagem"},
                  {"0:0:0:0:0:0:0:1", at(1700000000100), true, false, 4096, ""},
                  {"10.0.0.8", at(1700000000200), false, false, 0, ""}};
  // The second line is escaped twice, first for the log and then for JSON. Its final backslash
  // becomes two and then four, and the line break becomes \n and then \\n, while the quotes are
  // escaped only by the JSON step.
  view.log = {{at(1700000000001), "#Conectado: 10.0.0.7"},
              {at(1700000000002), ">10.0.0.7:{\"senha\":\"A1\"}\n\x01\\"}};
  view.backplane = true;
  view.backplane_up = false;
  view.backplane_channel = "clinica";
  // Comparing the whole string fixes the order of the keys as well. "salas" is null here because
  // `rooms` was never set.
  EXPECT_EQ(OperatorStateJson(view),
            R"({"versao":"1.0","agora":1700000000500,"estado":"ativo","porta":5414,"tls":true,"conexoes":4,)"
            R"("clientes":[{"endereco":"10.0.0.7","desde":1700000000000,"fila":0,"tipo":"estacao","sala":"triagem"},)"
            R"({"endereco":"0:0:0:0:0:0:0:1","desde":1700000000100,"fila":4096,"tipo":"painel","sala":""},)"
            R"({"endereco":"10.0.0.8","desde":1700000000200,"fila":0,"tipo":"http","sala":""}],)"
            R"("salas":null,"backplane":{"canal":"clinica","conectado":false},)"
            // Each line as standard output writes it: a line break or a control character never
            // starts a line of its own on the page.
            R"("log":[{"hora":1700000000001,"linha":"#Conectado: 10.0.0.7"},)"
            R"({"hora":1700000000002,"linha":">10.0.0.7:{\"senha\":\"A1\"}\\n\\x01\\\\"}]})");
  view.backplane = false;
  view.stopping = true;
  view.clients.clear();
  view.log.clear();
  const std::string quiet = OperatorStateJson(view);
  EXPECT_NE(quiet.find(R"("estado":"parando")"), std::string::npos);
  EXPECT_NE(quiet.find(R"("clientes":[],"salas":null,"backplane":null,"log":[]})"), std::string::npos);
  // Once set, the rooms become an array, and an empty room name stays in it as an element of its
  // own.
  view.rooms = {{"norte-triagem", ""}};
  EXPECT_NE(OperatorStateJson(view).find(R"("salas":["norte-triagem",""],"backplane")"), std::string::npos);
}

// Who sees what: an operator's key (as "Authorization: Bearer") its rooms, from any address; an
// address of "Operador" without a key the whole server; anyone else 403, never a reading.
TEST(OperatorPage, AnOperatorsKeyOpensItsRoomsFromAnyAddress) {
  const std::string norte(32, 'n');
  const std::string desk(32, 'd');
  testing::TempDir dir;
  const auto file = dir / "chaves.txt";
  // The leading "operador" makes norte an operator's key, limited to the room after it; mesa has
  // no such word and is a station's key.
  testing::WriteText(file, "operador norte = " + norte + " norte-triagem\nmesa = " + desk + "\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto keys = std::make_shared<StationKeyring>(file, dir / "PAINEL.INI");
  keys->Load();
  std::string read;  // whose view was read: a key's name, "*" the whole server, "" none
  const OperatorPage page(AllowedNetworks::Parse("10.0.0.0/8"), keys, [&read](const StationKey* key) {
    read = key ? key->name : "*";
    return OperatorView{};
  });
  struct Row {
    const char* peer;
    std::string authorization;
    int status;
    const char* read;
  };
  for (const Row& row : {Row{"192.0.2.7", "Bearer " + norte, 200, "norte"},
                         Row{"10.1.2.3", "bearer\t" + norte, 200, "norte"},  // the key's view, even here
                         Row{"10.1.2.3", "", 200, "*"},
                         Row{"10.1.2.3", "Basic dXNlcjpwYXNz", 200, "*"},     // a proxy's, not a key
                         Row{"192.0.2.7", "", 403, ""},
                         Row{"192.0.2.7", "Bearer " + desk, 403, ""},        // a station's key reads nothing
                         Row{"10.1.2.3", "Bearer " + norte.substr(1), 403, ""},
                         Row{"192.0.2.7", "Bearer", 403, ""}}) {
    // Cleared for each row, or a refused request would still show the name read by the row before.
    read.clear();
    PlainRequest request{false, "/operador/estado", "", "painel.lan", {}};
    request.authorization = row.authorization;
    const auto answer = page.Answer(row.peer, request);
    // The messages give the length of the header, not its text, so a failure does not print a key.
    ASSERT_TRUE(answer) << row.peer << " " << row.authorization.size();
    EXPECT_EQ(answer->status, row.status) << row.peer << " " << row.authorization.size();
    EXPECT_EQ(read, row.read) << row.peer << " " << row.authorization.size();
    // True only for the rows that read as norte: an allowed address without a key sees the whole
    // server yet holds no operator's key.
    EXPECT_EQ(page.HoldsOperatorKey(request), std::string_view(row.read) == "norte");
  }
  // The page itself, which holds nothing of the server's, loads anywhere so as to take its key.
  EXPECT_EQ(page.Answer("192.0.2.7", {false, "/operador", "", "painel.lan", {}})->status, 200);
  // The state path counts as served even for an address outside the list, since a key may come
  // with the request; Answer then decides between 200 and 403.
  EXPECT_TRUE(page.Serves("192.0.2.7", "/operador/estado"));
}

}  // namespace
}  // namespace painel
