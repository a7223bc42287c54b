/*
 * Pins the opening handshake from its parts up to whole answers: SHA-1 and Base64, the accept
 * value built on them, the reading of request headers, and the response heads compared byte for
 * byte. Dates go in as arguments, so the expected heads stay fixed whenever the tests run. Clients
 * and caches see these exact bytes, so a changed header order or line end fails here even where
 * HTTP would allow it.
 */
#include "websocket/handshake.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "websocket/sha1.h"

namespace painel {
namespace {

http::fields Headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::fields fields;
  // insert keeps a repeated name as a further field where set would replace the earlier one; the
  // test with two protocol headers depends on that.
  for (const auto& [name, value] : list) fields.insert(name, value);
  return fields;
}

TEST(Handshake, Rfc6455SampleAcceptValue) {
  EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// FIPS 180 examples, and lengths around the padding's block boundaries (55 bytes fit one block
// with the length, 56 need a second).
TEST(Handshake, Sha1OfKnownMessages) {
  // 64 bytes fill a block, so the padding gets one to itself; 119 is 64 + 55, the longest message
  // that still fits two blocks with its length.
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    std::string hex;
    for (const std::uint8_t byte : Sha1(c.message)) {
      // Two hex digits and the terminating NUL that snprintf writes.
      char two[3];
      std::snprintf(two, sizeof two, "%02x", byte);
      hex += two;
    }
    EXPECT_EQ(hex, c.digest) << c.message.size() << " bytes";
  }
}

TEST(Handshake, KeyThatIsNotSixteenBytesIsEmptyAndAcceptComesFromTheGuidAlone) {
  // Eight Base64 characters with one '=' hold 5 bytes, not the 16 a key must have, so Key() gives
  // an empty string instead of the header's text.
  const WebSocketRequest request(Headers({{"Sec-WebSocket-Key", "c2hvcnQ="}}));
  EXPECT_EQ(request.Key(), "");
  EXPECT_EQ(AcceptValue(request.Key()), AcceptValue("   "));
  EXPECT_EQ(AcceptValue(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

TEST(Handshake, RequestHeadersAreCaseInsensitiveFirstAndTrimmed) {
  const WebSocketRequest request(Headers({{"host", " example:5414 "},
                                          {"ORIGIN", "null"},
                                          {"Sec-WebSocket-Protocol", "chat, superchat"},
                                          {"Sec-WebSocket-Protocol", "other"},
                                          {"sec-websocket-version", "13"},
                                          {"Sec-WebSocket-Key", " dGhlIHNhbXBsZSBub25jZQ== "}}));
  EXPECT_EQ(request.Host(), "example:5414");
  EXPECT_EQ(request.Origin(), "null");
  // The first of the two headers is given whole, commas included; picking one name out of it is
  // left to FirstProtocol.
  EXPECT_EQ(request.Protocol(), "chat, superchat");
  EXPECT_EQ(request.Version(), "13");
  EXPECT_EQ(request.Key(), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(FirstProtocol(request.Protocol()), "chat");
}

TEST(Handshake, Base64RoundTripAndLenientDecoding) {
  struct Case { std::string bytes; const char* text; };
  // One, two and three bytes cover each padding length: two '=', one, and none. The last case
  // needs '/' from the alphabet and has bytes above 127, which a signed char could spoil.
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"\xff\xfe", "//4="}}) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64DecodeLenient(c.text), c.bytes);
  }
  EXPECT_EQ(Base64DecodeLenient("Zm 9v\r\n!"), "foo");  // stray characters skipped
  // Zm9v gives the three bytes of foo; the Y left over holds only 6 bits, too few for a byte.
  EXPECT_EQ(Base64DecodeLenient("Zm9vY"), "foo");       // an incomplete last group is ignored
}

TEST(Handshake, SwitchingProtocolsHeadByteForByte) {
  EXPECT_EQ(SwitchingProtocolsHead("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "chat", "Mon, 14 Dec 2026 06:00:00 GMT"),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Connection: Upgrade\r\n"
            "Content-Length: 0\r\n"
            "Date: Mon, 14 Dec 2026 06:00:00 GMT\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: chat\r\n"
            "\r\n");
  // Without a protocol the header is left out altogether, not sent empty.
  EXPECT_EQ(SwitchingProtocolsHead("x", "", "d").find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(Handshake, PlainAnswers) {
  const std::string ok = PlainAnswer(200, "D");
  EXPECT_EQ(ok, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=UTF-8\r\n"
                "Content-Length: 0\r\nDate: D\r\n\r\n");
  EXPECT_EQ(PlainAnswer(302, "D"), "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
                                   "Content-Length: 0\r\nDate: D\r\nLocation: /\r\n\r\n");
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the head open.
  EXPECT_EQ(PlainAnswer(404, "D").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  // A page's head: its own headers last; a 304 carries no length, which would be the cached copy's.
  EXPECT_EQ(PlainAnswer(200, "D", "text/css; charset=utf-8", 12, "ETag: \"1\"\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/css; charset=utf-8\r\n"
            "Content-Length: 12\r\nDate: D\r\nETag: \"1\"\r\n\r\n");
  EXPECT_EQ(PlainAnswer(304, "D", "", 0, "ETag: \"1\"\r\n"),
            "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nDate: D\r\nETag: \"1\"\r\n\r\n");
}

TEST(Handshake, HttpDateIsRfc1123Gmt) {
  // 2026-12-14 06:27:20 UTC was a Monday.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797229640));
  // 1797229640 is 20801 days of 86400 seconds since 1970 plus 23240 seconds, which is 06:27:20.
  EXPECT_EQ(HttpDate(when), "Mon, 14 Dec 2026 06:27:20 GMT");
}

TEST(Handshake, DocumentsAndUpgradeTest) {
  struct Case { const char* target; const char* document; };
  // The query is dropped, percent escapes are decoded, and an absolute URL loses its scheme and
  // host. With no path after the host the result is empty, not "/".
  for (const auto& c : {Case{"/", "/"}, Case{"/?x=1", "/"}, Case{"/x", "/x"}, Case{"/a%20b", "/a b"},
                        Case{"http://host:5414", ""}, Case{"http://host/", "/"}, Case{"*", "*"}})
    EXPECT_EQ(DocumentOf(c.target), c.document) << c.target;
  EXPECT_TRUE(AsksForUpgrade("Upgrade"));
  EXPECT_TRUE(AsksForUpgrade("keep-alive, Upgrade"));
  // The token is matched with its capital U, even though the same word in lower case is refused.
  EXPECT_FALSE(AsksForUpgrade("upgrade"));
  EXPECT_FALSE(AsksForUpgrade(""));
}

}  // namespace
}  // namespace painel
