#pragma once
// A tar archive read header by header from a stream of bytes, giving every member's type byte as
// the archive records it and its path as raw bytes. The extension headers that only carry a path or
// a size for the member after them (pax 'x', GNU 'L' and 'K') are consumed here; every other header,
// pax global headers, volume labels and unknown types included, comes back as a member of its own,
// so that the caller decides on it. Nothing depends on the process's locale.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace kestrune::skill_store {

inline constexpr const char* kTarDamaged = "архив пакета повреждён";
inline constexpr const char* kTarTruncated = "архив пакета обрывается";
inline constexpr const char* kTarHeaderTooLong = "слишком длинный заголовок в архиве пакета";

struct TarMember {
  std::string path;        // bytes as recorded: ustar prefix, GNU long name or pax path applied
  char type = '0';         // the type flag byte of the member's own header
  std::uint64_t size = 0;  // the data's length (a pax size record wins over the header's)
  bool sparse = false;     // pax records of a GNU sparse file came with it
};

class TarReader {
 public:
  // Fills up to `n` bytes and gives how many; 0 at the end of the stream.
  using Source = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
  // Bodies of extension headers longer than this are refused rather than held.
  static constexpr std::uint64_t kMaxExtensionBytes = 1 << 20;

  explicit TarReader(Source source) : source_(std::move(source)) {}

  // The next member; none at the end of the archive (a zero block, or the stream's end between
  // members). Data of the previous member that was not read is skipped.
  Result<std::optional<TarMember>> next();
  // The whole data of the member `next` gave last.
  Result<std::string> read_data();

 private:
  Status fill(char* buf, std::size_t n);  // exactly n bytes, else kTarTruncated
  Status skip(std::uint64_t n);
  Result<std::string> read_body(std::uint64_t size);

  Source source_;
  std::uint64_t unread_ = 0;   // data of the current member not read yet
  std::uint64_t padding_ = 0;  // zero bytes after it up to the next block
};

}  // namespace kestrune::skill_store
