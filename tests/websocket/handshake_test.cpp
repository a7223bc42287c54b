#include "websocket/handshake.h"

#include <gtest/gtest.h>

namespace painel {
namespace {

http::fields Headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::fields fields;
  for (const auto& [name, value] : list) fields.insert(name, value);
  return fields;
}

TEST(Handshake, Rfc6455SampleAcceptValue) {
  EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, KeyThatIsNotSixteenBytesIsEmptyAndAcceptComesFromTheGuidAlone) {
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
  EXPECT_EQ(request.Protocol(), "chat, superchat");
  EXPECT_EQ(request.Version(), "13");
  EXPECT_EQ(request.Key(), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(FirstProtocol(request.Protocol()), "chat");
}

TEST(Handshake, Base64RoundTripAndLenientDecoding) {
  struct Case { std::string bytes; const char* text; };
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"\xff\xfe", "//4="}}) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64DecodeLenient(c.text), c.bytes);
  }
  EXPECT_EQ(Base64DecodeLenient("Zm 9v\r\n!"), "foo");  // stray characters skipped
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
  EXPECT_EQ(SwitchingProtocolsHead("x", "", "d").find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(Handshake, PlainAnswers) {
  const std::string ok = PlainAnswer(200, "D");
  EXPECT_EQ(ok, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=UTF-8\r\n"
                "Content-Length: 0\r\nDate: D\r\n\r\n");
  EXPECT_EQ(PlainAnswer(302, "D"), "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
                                   "Content-Length: 0\r\nDate: D\r\nLocation: /\r\n\r\n");
  EXPECT_EQ(PlainAnswer(404, "D").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
}

TEST(Handshake, HttpDateIsRfc1123Gmt) {
  // 2026-12-14 06:27:20 UTC was a Monday.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797229640));
  EXPECT_EQ(HttpDate(when), "Mon, 14 Dec 2026 06:27:20 GMT");
}

TEST(Handshake, DocumentsAndUpgradeTest) {
  struct Case { const char* target; const char* document; };
  for (const auto& c : {Case{"/", "/"}, Case{"/?x=1", "/"}, Case{"/x", "/x"}, Case{"/a%20b", "/a b"},
                        Case{"http://host:5414", ""}, Case{"http://host/", "/"}, Case{"*", "*"}})
    EXPECT_EQ(DocumentOf(c.target), c.document) << c.target;
  EXPECT_TRUE(AsksForUpgrade("Upgrade"));
  EXPECT_TRUE(AsksForUpgrade("keep-alive, Upgrade"));
  EXPECT_FALSE(AsksForUpgrade("upgrade"));
  EXPECT_FALSE(AsksForUpgrade(""));
}

}  // namespace
}  // namespace painel
