// The built-in pages on any request: a path and an If-None-Match value taken from the input. The
// answer is the file, a 304 or nothing; a 304 only for a value that names the file's tag, and the
// full answer is the file byte for byte.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "core/built_in_files.h"
#include "core/built_in_pages.h"

using namespace painel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // "<path>\n<If-None-Match>": the path alone when there is no line break.
  const auto cut = input.find('\n');
  const std::string_view path = input.substr(0, cut);
  const std::string_view if_none_match = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
  for (const auto& files : {PageFiles(), OperatorFiles()}) {
    for (const BuiltInFile& file : files) {
      const bool named = NoneMatchNames(if_none_match, file.etag);
      // Its own tag, in a list or weak, is always recognised.
      FUZZ_CHECK(NoneMatchNames(file.etag, file.etag));
      if (path != file.path) continue;
      const auto reply = BuiltInAnswer(files, {false, path, if_none_match});
      FUZZ_CHECK(reply);
      FUZZ_CHECK(reply->status == (named && !if_none_match.empty() ? 304 : 200));
      FUZZ_CHECK(reply->status == 304 || reply->body == file.content);
    }
    bool known = false;
    for (const BuiltInFile& file : files) known = known || file.path == path;
    if (!known) FUZZ_CHECK(!BuiltInAnswer(files, {true, path, if_none_match}));
  }
  return 0;
}
