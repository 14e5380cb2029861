#pragma once
// Reading one checked text file: opening exactly the checked path, the size bound, the decoding of
// bytes that are not UTF-8, and the cut into lines. Shared by read and edit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::tools::fs {

// A file larger than this is not read into memory.
inline constexpr std::uint64_t kReadSizeLimit = 64ull << 20;

// A file opened without following a link at its end; what is known of it comes from the descriptor.
struct OpenedFile {
  int fd = -1;
  int error = 0;        // errno of a failed open
  std::string refusal;  // what a failed open answers instead of the system's text
  bool is_dir = false;
  // The type bits (S_IFMT) of an entry that opened but is no plain file (a FIFO, a socket, a device):
  // it has no text to read, and is refused saying what it is.
  unsigned special = 0;
  std::uint64_t size = 0;
  OpenedFile() = default;
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile();
};

OpenedFile open_checked_file(const std::filesystem::path& path);

struct Found;

// The file that resolve_sandbox_first found: the prepared copy from its folder (a plain file with no
// second hard link, no link, nothing that blocks; anything else met there now is refused with the
// hidden-folder text), the user's file by its canonical path.
OpenedFile open_found(const Found& found);

// A file in the hidden folder of the workspace `root` (a skill kept there): reached as every file there
// is (session::open_kept_for_reading: no link at any part, a plain file only), and refused with the
// hidden-folder text when a second hard link reaches it.
OpenedFile open_hidden_checked(const std::filesystem::path& root, const std::filesystem::path& path);

// The whole file; the system's error text, or "файл слишком большой (SIZE) — прочитай его через
// python" above `limit`.
Result<std::string> read_opened_file(const OpenedFile& file, std::uint64_t limit);

// read_opened_file up to kReadSizeLimit for the read and edit tools: a failure of the system is said
// with the file (`shown`, its name as the tools show it); a refusal that names its place already, and
// the text of a file too large, stay as they are.
Result<std::string> read_named(const OpenedFile& file, std::string_view shown);

// The extension (lower-cased) when it is one of the binary formats the read tool refuses.
std::optional<std::string> binary_extension(std::string_view name);

// UTF-8 as it is; anything else byte by byte through a reduced Windows-1251 table: ASCII, the
// Cyrillic letters А..я, Ё and ё; other high bytes become "?".
std::string decode_text(std::string_view bytes);

// Calls f(number, line) for each line (cut at "\n", a "\r" before it dropped, no empty line after a
// final "\n"); answers the number of lines.
template <class F>
std::size_t for_each_line(std::string_view text, F&& f) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
    }
    f(++n, line);
  }
  return n;
}

}  // namespace kestrune::tools::fs
