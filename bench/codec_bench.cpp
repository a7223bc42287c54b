// Micro-benchmarks of the frame codec and the UTF-8 check, in bytes per second.
//
// Sizes: 100 bytes is a call record, the message the relay carries all day; 4 KiB and 64 KiB show
// the per-byte speed once the per-call cost is gone. Texts are mostly ASCII with some accented
// Portuguese, as call records are; the "accented" cases are heavy in two-byte sequences.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "websocket/frame.h"
#include "text/utf8.h"

namespace {

using painel::Bytes;

/// `size` bytes of call-record-like text; every `accent_every`-th character is "ç" (0 for none).
std::string CallText(std::size_t size, std::size_t accent_every) {
  static const std::string record =
      R"({"senha":"A042","guiche":"Guichê 3","nome":"João da Conceição","hora":"10:42:07"})";
  std::string text;
  while (text.size() < size) {
    for (char c : record) {
      // Only before an ASCII byte: never inside the record's own accented letters.
      const bool ascii = static_cast<unsigned char>(c) < 0x80;
      if (ascii && accent_every && text.size() % accent_every == 0) text += "\xC3\xA7";
      text += c;
    }
  }
  // Cut at a character boundary, so the text stays valid UTF-8.
  text.resize(size);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  // A text the check rejects would be measured only up to its first bad byte.
  if (!painel::IsValidUtf8(text)) std::abort();
  return text;
}

/// A masked text frame as a browser sends it.
Bytes MaskedFrame(const std::string& text) {
  const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  Bytes payload(text.begin(), text.end());
  painel::UnMask(payload, key);  // masking and unmasking are the same XOR
  std::uint8_t head[14];
  std::size_t n = painel::EncodeHeader(painel::kText, true, payload.size(), head);
  head[1] |= 0x80;
  std::memcpy(head + n, key, 4);
  n += 4;
  Bytes wire(head, head + n);
  wire.insert(wire.end(), payload.begin(), payload.end());
  return wire;
}

void SetBytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

void BM_Decode(benchmark::State& state) {
  const Bytes wire = MaskedFrame(CallText(static_cast<std::size_t>(state.range(0)), 40));
  Bytes work = wire;
  for (auto _ : state) {
    // Unmasking twice gives back the masked bytes, so every iteration decodes the same frame.
    painel::FrameHeader header;
    painel::DecodeHeader(work, header);
    std::span<std::uint8_t> payload(work.data() + header.header_size,
                                    static_cast<std::size_t>(header.payload_length));
    painel::UnMask(payload, header.mask);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, wire.size());
}
BENCHMARK(BM_Decode)->Arg(100)->Arg(4 << 10)->Arg(64 << 10);

void BM_UnMask(benchmark::State& state) {
  Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  for (auto _ : state) {
    painel::UnMask(payload, key, 1);  // an odd offset, as a continuation in the middle of a key
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, payload.size());
}
BENCHMARK(BM_UnMask)->Arg(100)->Arg(4 << 10)->Arg(64 << 10);

void BM_IsValidUtf8(benchmark::State& state) {
  const std::string text = CallText(static_cast<std::size_t>(state.range(0)), 40);
  for (auto _ : state) benchmark::DoNotOptimize(painel::IsValidUtf8(text));
  SetBytes(state, text.size());
}
BENCHMARK(BM_IsValidUtf8)->Arg(100)->Arg(4 << 10)->Arg(64 << 10);

void BM_IsValidUtf8Accented(benchmark::State& state) {
  const std::string text = CallText(static_cast<std::size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(painel::IsValidUtf8(text));
  SetBytes(state, text.size());
}
BENCHMARK(BM_IsValidUtf8Accented)->Arg(100)->Arg(4 << 10)->Arg(64 << 10);

void BM_IsValidUtf8Ascii(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(painel::IsValidUtf8(text));
  SetBytes(state, text.size());
}
BENCHMARK(BM_IsValidUtf8Ascii)->Arg(100)->Arg(4 << 10)->Arg(64 << 10);

void BM_EncodeTextFrame(benchmark::State& state) {
  const std::string text = CallText(static_cast<std::size_t>(state.range(0)), 40);
  for (auto _ : state) {
    Bytes wire = painel::EncodeTextFrame(text);
    benchmark::DoNotOptimize(wire.data());
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_EncodeTextFrame)->Arg(100)->Arg(4 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
