#pragma once
// Files built into the executable (cmake/embed_files.cmake writes their arrays at build time).

#include <span>
#include <string_view>

namespace painel {

/// One file the server serves from its own memory.
struct BuiltInFile {
  std::string_view path;          // where it is served, e.g. "/painel"
  std::string_view content_type;  // with its charset
  std::string_view etag;          // strong, quotes included: a hash of the content
  std::string_view content;
};

/// The panel and station pages (examples/), served with "Paginas".
std::span<const BuiltInFile> PageFiles();
/// The operator's page (src/core/operator/), served to the addresses "Operador" allows.
std::span<const BuiltInFile> OperatorFiles();

}  // namespace painel
