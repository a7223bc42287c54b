#pragma once
// The receive path fed from memory, its events written down as text: what a test or a fuzzer
// compares between two ways of cutting the same bytes.

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "websocket/receive_path.h"

namespace painel::testing {

/// Records every event; reads on as the connection does: frames after an upgrade, nothing after
/// an answer, a close frame or a violation.
class Transcript final : public ReceiveEvents {
 public:
  bool Reading() const override { return reading_; }
  bool OnRequestHead(const http::request_header<>& request) override {
    const auto connection = request[http::field::connection];
    const bool upgrade = AsksForUpgrade({connection.data(), connection.size()});
    const auto target = request.target();
    Add(std::string(upgrade ? "upgrade " : "plain ") + std::string(request.method_string()) + " " +
        std::string(target.data(), target.size()));
    reading_ = upgrade;
    return upgrade;
  }
  void OnBadRequestHead(int status) override { End("answer " + std::to_string(status)); }
  void OnMessage(std::uint8_t opcode, std::span<const std::uint8_t> message) override {
    Add((opcode == kText ? "text " : "binary ") + std::string(message.begin(), message.end()));
  }
  void OnPing(std::span<const std::uint8_t> payload) override {
    Add("ping " + std::string(payload.begin(), payload.end()));
  }
  void OnCloseFrame(std::uint16_t reply) override { End("close " + std::to_string(reply)); }
  void OnViolation(std::uint16_t code) override { End("violation " + std::to_string(code)); }

  const std::vector<std::string>& Events() const { return events_; }

 private:
  void Add(std::string event) { events_.push_back(std::move(event)); }
  void End(std::string event) {
    Add(std::move(event));
    reading_ = false;
  }
  std::vector<std::string> events_;
  bool reading_ = true;
};

/// Small limits, so that every limit is within reach of short inputs.
inline constexpr ReceiveLimits kSmallLimits{256, 64};

/// The events of `wire` fed in pieces that end at `cuts` (ascending positions inside `wire`).
inline std::vector<std::string> ReceiveInPieces(std::span<const std::uint8_t> wire, std::vector<std::size_t> cuts,
                                                const ReceiveLimits& limits = kSmallLimits) {
  Bytes copy(wire.begin(), wire.end());  // unmasked in place
  ReceivePath path;
  Transcript transcript;
  std::size_t from = 0;
  cuts.push_back(copy.size());
  for (std::size_t cut : cuts) {
    cut = std::clamp(cut, from, copy.size());
    // Each read is a buffer of its own, as the socket hands it over: nothing may be read past it.
    Bytes piece(copy.begin() + static_cast<std::ptrdiff_t>(from), copy.begin() + static_cast<std::ptrdiff_t>(cut));
    if (!piece.empty()) path.Receive(piece, limits, transcript);
    from = cut;
  }
  return transcript.Events();
}

}  // namespace painel::testing
