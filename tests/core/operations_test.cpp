#include "core/operations.h"

#include <gtest/gtest.h>

namespace painel {
namespace {

struct Ask {
  const char* name;
  const char* peer;
  const char* path;
  bool stopping;
  // Three states: nullopt adds no backplane line to the health text, true reports it connected and
  // false disconnected. A lost backplane still answers 200.
  std::optional<bool> backplane;
  int want_status;  // 0: no answer of ours, the usual answers follow
  const char* want_body;  // for /health
};
void PrintTo(const Ask& row, std::ostream* os) { *os << row.name; }

class OperationsAnswers : public ::testing::TestWithParam<Ask> {};

TEST_P(OperationsAnswers, OnlyTheirPathsToTheirClients) {
  const Ask& ask = GetParam();
  MetricsSample sample;
  sample.relayed = 7;
  sample.version = "9.9";
  // Both callbacks capture by reference, so sample and ask have to outlive endpoints.
  OperationsEndpoints endpoints(AllowedNetworks::Parse("127.0.0.1"), [&] { return sample; },
                                [&] { return ask.backplane; });
  endpoints.SetStopping(ask.stopping);
  const auto reply = endpoints.Answer(ask.peer, ask.path);
  if (ask.want_status == 0) {
    EXPECT_FALSE(reply.has_value());
    return;
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, ask.want_status);
  if (std::string_view(ask.path) == "/metrics") {
    EXPECT_EQ(reply->content_type, "text/plain; version=0.0.4; charset=utf-8");
    // The line end belongs to the match: without it a value such as 70 would pass as well.
    EXPECT_NE(reply->body.find("nimbra_painel_messages_relayed_total 7\n"), std::string::npos) << reply->body;
  } else {
    EXPECT_EQ(reply->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(reply->body, ask.want_body);
  }
}

// Stopping changes /health to 503 and leaves out the backplane line even when the backplane is up,
// while /metrics keeps answering 200.
INSTANTIATE_TEST_SUITE_P(
    Requests, OperationsAnswers,
    ::testing::Values(
        Ask{"HealthAlone", "127.0.0.1", "/health", false, std::nullopt, 200, "serving\n"},
        Ask{"HealthWithBackplaneUp", "127.0.0.1", "/health", false, true, 200, "serving\nbackplane connected\n"},
        Ask{"HealthWithBackplaneDown", "127.0.0.1", "/health", false, false, 200, "serving\nbackplane disconnected\n"},
        Ask{"HealthWhileStopping", "127.0.0.1", "/health", true, true, 503, "stopping\n"},
        Ask{"Metrics", "127.0.0.1", "/metrics", false, std::nullopt, 200, ""},
        Ask{"MetricsWhileStopping", "127.0.0.1", "/metrics", true, std::nullopt, 200, ""},
        Ask{"OtherClient", "127.0.0.2", "/metrics", false, std::nullopt, 0, ""},
        Ask{"OtherPath", "127.0.0.1", "/", false, std::nullopt, 0, ""},
        Ask{"PathWithSuffix", "127.0.0.1", "/healthz", false, std::nullopt, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OperationsEndpoints, OffWithoutAnAddress) {
  const OperationsEndpoints off(AllowedNetworks::Parse(""), [] { return MetricsSample{}; },
                                [] { return std::optional<bool>(); });
  EXPECT_TRUE(off.Off());
  // With an empty list nobody is allowed, not even the loopback address.
  EXPECT_FALSE(off.Answer("127.0.0.1", "/health").has_value());
}

}  // namespace
}  // namespace painel
