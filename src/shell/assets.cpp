/*
 * Finds built-in compressed web files by key, decompresses each one once into a shared cache
 * guarded by a mutex, and picks a MIME type from a file name. asset_plain keys the cache by the
 * entry's address, so repeated lookups of the same entry share one decoded string. decode_assets
 * fills the cache ahead of time, and release_decoded_assets empties it, after which asset_plain
 * decodes again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace kestrune::shell {

const EmbeddedAsset* find_asset(std::string_view key) {
  for (const auto& a : embedded_assets()) {
    // A linear scan; if two entries share a key, the first one wins.
    if (key == a.key) return &a;
  }
  return nullptr;
}

namespace {

std::mutex decoded_mutex;
// Each copy is a shared_ptr, so an answer still being sent keeps its string after the map lets it
// go.
std::map<const EmbeddedAsset*, std::shared_ptr<const std::string>> decoded;

}  // namespace

std::shared_ptr<const std::string> asset_plain(const EmbeddedAsset& asset) {
  std::lock_guard lock(decoded_mutex);
  auto it = decoded.find(&asset);
  if (it != decoded.end()) return it->second;
  // The buffer is sized to the stored decompressed length; the decoder writes at most that much
  // and sets size to what it wrote.
  auto out = std::make_shared<std::string>(asset.plain, '\0');
  std::size_t size = out->size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out->data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    // A failed decode is cached as an empty string, so later calls return it without retrying
    // until release.
    out->clear();
  } else {
    out->resize(size);
  }
  return decoded.emplace(&asset, std::move(out)).first->second;
}

void decode_assets() {
  for (const auto& a : embedded_assets()) (void)asset_plain(a);
}

void release_decoded_assets() {
  std::map<const EmbeddedAsset*, std::shared_ptr<const std::string>> dropped;
  {
    std::lock_guard lock(decoded_mutex);
    // The old copies are destroyed when dropped leaves scope, after the lock is released, so
    // freeing large strings does not hold up other callers.
    dropped.swap(decoded);
  }
}

std::string mime_type(std::string_view name) {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},    {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},  {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},    {"log", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},            {"svg", "image/svg+xml"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
      {"webp", "image/webp"},                {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},               {"avif", "image/avif"},
      {"pdf", "application/pdf"},            {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},                  {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},                  {"flac", "audio/flac"},
      {"mp4", "video/mp4"},                  {"webm", "video/webm"},
      {"mov", "video/quicktime"},            {"woff", "font/woff"},
      {"woff2", "font/woff2"},               {"wasm", "application/wasm"},
  };
  // A file's type is read from its own name: white space it ends with ("twin.txt ") is no part of
  // its extension, as the page reads it too.
  while (!name.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    std::size_t at = name.size() - 1;
    while (at > 0 && name.size() - at < 4 && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) --at;
    std::size_t len = 0;
    const char32_t c = text::decode_at(name, at, len);
    // Stops at a last character that is incomplete, invalid UTF-8 or not white space: "twin.txt "
    // loses its space, then "twin.txt" stops at 't'.
    if (at + len != name.size() || !fs::valid_utf8(name.substr(at)) || !text::is_unicode_whitespace(c)) break;
    name.remove_suffix(len);
  }
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "/a.b/c" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot + 1));
  // "PNG" and "png" find the same entry.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace kestrune::shell
