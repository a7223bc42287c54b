#include "backplane/envelope.h"

#include <gtest/gtest.h>

namespace painel {
namespace {

constexpr std::string_view kServer = "0123456789abcdef";

TEST(Envelope, CarriesTheTextUnchangedWithServerSequenceAndSender) {
  for (const std::string& text : {std::string("x"), std::string("{\"senha\":\"A1\"}\nsegunda linha ção"),
                                 std::string("NP1 0123456789abcdef 1 a\nb"), std::string(70000, 'z')}) {
    const std::string payload = EncodeEnvelope(kServer, 42, "::ffff:10.0.0.1", text);
    const auto envelope = DecodeEnvelope(payload);
    ASSERT_TRUE(envelope) << payload.substr(0, 60);
    EXPECT_EQ(envelope->server, kServer);
    EXPECT_EQ(envelope->sequence, 42u);
    EXPECT_EQ(envelope->sender, "::ffff:10.0.0.1");
    EXPECT_EQ(envelope->text, text);
  }
}

TEST(Envelope, WhatAnotherPublisherPutsOnTheChannelIsNotRelayed) {
  for (const std::string_view payload : {
           "", "hello", "NP1 ", "NP2 0123456789abcdef 1 a\nb", "NP1 0123456789ABCDEF 1 a\nb",
           "NP1 0123456789abcde 1 a\nb", "NP1 0123456789abcdef x a\nb", "NP1 0123456789abcdef 01 a\nb", "NP1 0123456789abcdef 0 a\nb", "NP1 0123456789abcdef  a\nb",
           "NP1 0123456789abcdef 99999999999999999999 a\nb", "NP1 0123456789abcdef 1 \nb",
           "NP1 0123456789abcdef 1 a b\nc", "NP1 0123456789abcdef 1 a\n", "NP1 0123456789abcdef 1 a",
           "NP1 0123456789abcdef 1 a\n\xC3\x28"}) {
    EXPECT_FALSE(DecodeEnvelope(payload)) << payload;
  }
}

}  // namespace
}  // namespace painel
