#pragma once
// Unpacking the environment archive (gzip-compressed tar) into a folder in one streaming pass, with
// progress counted in compressed bytes read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrune::app {

using ProgressCallback = std::function<void(std::uint64_t pct)>;

// Counts the archive's bytes as the decoder reads them and reports each new whole percentage of
// `total` once, in rising order. With `total` 0 nothing is reported.
struct ProgressReader {
  ProgressCallback callback;
  std::uint64_t read = 0;
  std::uint64_t total = 0;
  std::uint64_t last = 0;
  int inner = -1;  // the open archive file; buffered by the reader's own buffer
  // Test hook: a pause before each read, so a test can see the unpacking under way.
  std::uint64_t delay_ms = 0;

  // Adds `n` delivered bytes and calls back when the whole percentage changed.
  void count(std::uint64_t n);
};

struct UnpackError {
  bool opening = false;  // the archive file could not be opened; otherwise the reading failed
  std::string text;      // the system's or the archive reader's error text
};

// Extracts every entry of the archive at `archive` into the existing folder `dest`. Entries are
// refused, and the whole unpacking fails, when a name is absolute or holds "..", when an entry is
// anything but a file, folder or link, when a link's target leads out of `dest`, or when an entry
// would be written through a link.
std::expected<void, UnpackError> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest,
                                                ProgressCallback on_progress, std::uint64_t delay_ms = 0);

}  // namespace kestrune::app
