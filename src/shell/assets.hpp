#pragma once
// The web interface, built into the program as Brotli-compressed files keyed by request path.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::shell {

struct EmbeddedAsset {
  const char* key;  // "/index.html", "/assets/index-HASH.js", ...
  const unsigned char* data;
  std::size_t size;   // compressed
  std::size_t plain;  // decompressed
};

// Generated at build time from the web build.
const std::vector<EmbeddedAsset>& embedded_assets();

const EmbeddedAsset* find_asset(std::string_view key);
// The decompressed content (decoded once, then kept).
const std::string& asset_plain(const EmbeddedAsset& asset);
// Decodes every asset ahead of its first request, for a client that will ask for them plain.
void decode_assets();
// The MIME type for a file name's extension (ASCII case ignored); text types carry a UTF-8 charset.
std::string mime_type(std::string_view name);

}  // namespace kestrune::shell
