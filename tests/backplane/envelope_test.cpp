/*
 * Checks the envelope that carries a message between servers: a header line with version, server,
 * sequence, sender and perhaps a room, then the text. The tests take messages through encoding and
 * decoding, feed the decoder malformed payloads, and pin the exact bytes of both versions.
 */
#include "backplane/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace painel {
namespace {

constexpr std::string_view kServer = "0123456789abcdef";

TEST(Envelope, CarriesTheTextUnchangedWithServerSequenceAndSender) {
  // The third text looks like an envelope itself and holds a newline: only the payload's first
  // newline may end the header.
  for (const std::string& text : {std::string("x"), std::string("{\"senha\":\"A1\"}\nsegunda linha ção"),
                                 std::string("NP1 0123456789abcdef 1 a\nb"), std::string(70000, 'z')}) {
    const std::string payload = EncodeEnvelope(kServer, 42, "::ffff:10.0.0.1", text);
    const auto envelope = DecodeEnvelope(payload);
    // ASSERT, as an empty optional must not be read below.
    ASSERT_TRUE(envelope) << payload.substr(0, 60);
    EXPECT_EQ(envelope->server, kServer);
    EXPECT_EQ(envelope->sequence, 42u);
    EXPECT_EQ(envelope->sender, "::ffff:10.0.0.1");
    EXPECT_EQ(envelope->text, text);
  }
}

TEST(Envelope, WhatAnotherPublisherPutsOnTheChannelIsNotRelayed) {
  // Among the near misses: a room of 65 characters, a server id in capitals or one digit short,
  // sequence 0, 01 or too big for 64 bits, an empty text, and text that is not UTF-8.
  for (const std::string& payload : std::vector<std::string>{
           "", "hello", "NP1 ", "NP2 0123456789abcdef 1 a\nb", "NP2 0123456789abcdef 1 a triagem\nb",
           "NP2 0123456789abcdef 1 a /sala/2\nb", "NP2 0123456789abcdef 1 a \nb", "NP2 0123456789abcdef 1 a /x y\nb",
           "NP2 0123456789abcdef 1 a /" + std::string(65, 'r') + "\nb", "NP1 0123456789ABCDEF 1 a\nb",
           "NP1 0123456789abcde 1 a\nb", "NP1 0123456789abcdef x a\nb", "NP1 0123456789abcdef 01 a\nb", "NP1 0123456789abcdef 0 a\nb", "NP1 0123456789abcdef  a\nb",
           "NP1 0123456789abcdef 99999999999999999999 a\nb", "NP1 0123456789abcdef 1 \nb",
           "NP1 0123456789abcdef 1 a b\nc", "NP1 0123456789abcdef 1 a\n", "NP1 0123456789abcdef 1 a",
           "NP1 0123456789abcdef 1 a\n\xC3\x28"}) {
    EXPECT_FALSE(DecodeEnvelope(payload)) << payload;
  }
}

TEST(Envelope, WithRoomsCarriesTheRoomAndWithoutThemIsAsBefore) {
  // No room gives NP1, while an empty room gives NP2 with a bare slash, so the decoder can tell
  // the two apart.
  EXPECT_EQ(EncodeEnvelope(kServer, 7, "10.0.0.1", "A1"), "NP1 0123456789abcdef 7 10.0.0.1\nA1");
  EXPECT_EQ(EncodeEnvelope(kServer, 7, "10.0.0.1", "A1", "triagem"), "NP2 0123456789abcdef 7 10.0.0.1 /triagem\nA1");
  EXPECT_EQ(EncodeEnvelope(kServer, 7, "10.0.0.1", "A1", ""), "NP2 0123456789abcdef 7 10.0.0.1 /\nA1");
  for (const std::string room : {"", "triagem", "a.b_c-9"}) {
    // The text repeats the header's space and slash, which must not be taken for a room.
    const std::string payload = EncodeEnvelope(kServer, 8, "::1", "x /y\nz", room);
    const auto envelope = DecodeEnvelope(payload);
    ASSERT_TRUE(envelope) << payload;
    EXPECT_EQ(envelope->room, room);
    EXPECT_EQ(envelope->sender, "::1");
    EXPECT_EQ(envelope->text, "x /y\nz");
  }
  EXPECT_EQ(DecodeEnvelope("NP1 0123456789abcdef 1 a\nb")->room, std::nullopt);
}

}  // namespace
}  // namespace painel
