#pragma once
// The web interface, built into the program as Brotli-compressed files keyed by request path.
#include <cstddef>
#include <memory>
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
// The decompressed content, decoded once and kept until release_decoded_assets.
std::shared_ptr<const std::string> asset_plain(const EmbeddedAsset& asset);
// Decodes every asset ahead of its first request, for a client that will ask for them plain.
void decode_assets();
// Lets the decoded copies go (answers still being sent keep theirs); a later request decodes again.
// The window's view keeps the page's scripts and styles in its own cache, so once its page has
// loaded the copies would only hold some 600 KiB for a reload that seldom comes.
void release_decoded_assets();
// The MIME type for a file name's extension (ASCII case ignored); text types carry a UTF-8 charset.
std::string mime_type(std::string_view name);

}  // namespace kestrune::shell
