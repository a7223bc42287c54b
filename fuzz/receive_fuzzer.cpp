// The connection's whole receive path on any bytes, fed from memory as a socket would feed it:
// request head, frames, messages, close code, with small limits so that every limit is reached.
// The same bytes are fed whole, cut at points taken from the input, and one byte at a time; the
// events must be the same every time, and each must be one the protocol allows.
//
// Input: one byte of mode (bit 0: a valid upgrade head goes first, so that frames are reached at
// once; bit 1: a larger message limit), one byte with the number of cuts, two bytes per cut, then
// the bytes of the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "support/receive_transcript.h"
#include "text/utf8.h"

namespace {

using namespace painel;

constexpr std::string_view kUpgrade =
    "GET /painel HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

/// Every event is one the protocol allows, and nothing follows the one that ends the reading.
void CheckEvents(const std::vector<std::string>& events, const ReceiveLimits& limits) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& e = events[i];
    const bool last = i + 1 == events.size();
    if (StartsWith(e, "text ")) {
      FUZZ_CHECK(e.size() - 5 <= limits.max_message);
      FUZZ_CHECK(IsValidUtf8(std::string_view(e).substr(5)));
    } else if (StartsWith(e, "binary ")) {
      FUZZ_CHECK(e.size() - 7 <= limits.max_message);
    } else if (StartsWith(e, "ping ")) {
      FUZZ_CHECK(e.size() - 5 <= 125);
    } else if (StartsWith(e, "violation ")) {
      FUZZ_CHECK(last);
      FUZZ_CHECK(e == "violation 1002" || e == "violation 1007" || e == "violation 1009");
    } else if (StartsWith(e, "answer ")) {
      FUZZ_CHECK(last && i == 0);
      FUZZ_CHECK(e == "answer 400" || e == "answer 431");
    } else if (StartsWith(e, "close ")) {
      FUZZ_CHECK(last);
      const int code = std::stoi(e.substr(6));
      FUZZ_CHECK(code == 0 || (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                 (code >= 3000 && code <= 4999));
    } else {
      FUZZ_CHECK(i == 0 && (StartsWith(e, "upgrade ") || StartsWith(e, "plain ")));
      FUZZ_CHECK(!StartsWith(e, "plain ") || last);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  std::size_t cut_count = data[1] % 8;
  data += 2;
  size -= 2;
  cut_count = std::min(cut_count, size / 2);
  std::vector<std::uint16_t> raw_cuts;
  for (std::size_t i = 0; i < cut_count; ++i) raw_cuts.push_back(static_cast<std::uint16_t>(data[2 * i] << 8 | data[2 * i + 1]));
  data += 2 * cut_count;
  size -= 2 * cut_count;

  Bytes stream;
  if (mode & 1) stream.assign(kUpgrade.begin(), kUpgrade.end());
  stream.insert(stream.end(), data, data + size);
  const ReceiveLimits limits{testing::kSmallLimits.max_head, (mode & 2) ? 4096 : testing::kSmallLimits.max_message};

  std::vector<std::size_t> cuts;
  for (const std::uint16_t cut : raw_cuts) cuts.push_back(stream.empty() ? 0 : cut % stream.size());
  std::sort(cuts.begin(), cuts.end());

  const auto whole = testing::ReceiveInPieces(stream, {}, limits);
  CheckEvents(whole, limits);
  FUZZ_CHECK(testing::ReceiveInPieces(stream, cuts, limits) == whole);
  if (stream.size() <= 2048) {
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < stream.size(); ++cut) every_byte.push_back(cut);
    FUZZ_CHECK(testing::ReceiveInPieces(stream, every_byte, limits) == whole);
  }
  return 0;
}
