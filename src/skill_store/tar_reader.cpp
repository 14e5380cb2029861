/*
 * Reads a tar stream in 512-byte blocks from a caller-supplied byte source and gives its members
 * one at a time. The pax ('x') and GNU long-name ('L', 'K') extension headers are consumed and
 * folded into the path, size and sparse flag of the member that follows them. next() first skips
 * whatever data and padding the previous member left unread, so a caller may call read_data() once
 * after next() or leave the data unread. Bad checksums and malformed fields fail as kTarDamaged,
 * and a stream that ends early fails as kTarTruncated.
 */
#include "skill_store/tar_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kestrune::skill_store {

namespace {

constexpr std::size_t kBlock = 512;

std::string_view field(const char* h, std::size_t offset, std::size_t length) {
  std::string_view f(h + offset, length);
  // Cut at the first zero byte; a field filled to its full length without one is taken whole.
  return f.substr(0, f.find('\0'));
}

// A numeric header field: octal digits after optional blanks, ended by a zero byte or a blank, or
// GNU's base-256 form (high bit of the first byte set). Anything else marks a damaged header.
std::optional<std::uint64_t> number(const char* h, std::size_t offset, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(h + offset);
  // A value above kMax comes back as kMax instead of wrapping around.
  constexpr std::uint64_t kMax = UINT64_MAX >> 1;
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return std::nullopt;  // negative
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < length; ++i) {
      // Checked before the shift so the shifted value can never exceed kMax.
      if (v > (kMax >> 8)) return kMax;
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < length && p[i] == ' ') ++i;
  std::uint64_t v = 0;
  // For example, the size field "00000001750" followed by a zero byte reads as 1000.
  for (; i < length && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (kMax >> 3)) return kMax;
    v = (v << 3) | static_cast<std::uint64_t>(p[i] - '0');
  }
  for (; i < length; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  }
  return v;
}

bool checksum_matches(const char* h) {
  auto stored = number(h, 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum field itself counts as eight blanks.
    const char c = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  // Some old writers summed signed bytes.
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  // At most 18 digits keeps the value below 10^18, so it cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// What the extension headers before a member say about it.
struct Pending {
  std::optional<std::string> pax_path;
  std::optional<std::string> long_name;
  std::optional<std::uint64_t> pax_size;
  bool sparse = false;
  bool any = false;
};

// Records "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
Status apply_pax(std::string_view body, Pending& pending) {
  while (!body.empty()) {
    const auto space = body.find(' ');
    if (space == std::string_view::npos) return fail(kTarDamaged);
    auto length = decimal(body.substr(0, space));
    // The length must leave room for at least a newline after "LENGTH ". In "12 path=a/b\n", the
    // length is 12 and the space is at 2, so the record is the whole 12 bytes.
    if (!length || *length <= space + 1 || *length > body.size()) return fail(kTarDamaged);
    std::string_view record = body.substr(0, *length);
    body.remove_prefix(*length);
    if (record.back() != '\n') return fail(kTarDamaged);
    // Drops the length prefix and the closing newline, leaving "path=a/b".
    record = record.substr(space + 1, record.size() - space - 2);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail(kTarDamaged);
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      pending.pax_path = std::string(value);
    } else if (key == "size") {
      auto size = decimal(value);
      if (!size) return fail(kTarDamaged);
      pending.pax_size = *size;
    } else if (key.starts_with("GNU.sparse.")) {
      pending.sparse = true;
    }
  }
  return {};
}

}  // namespace

Status TarReader::fill(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t r = TRY(source_(buf + got, n - got));
    // A source that gives zero bytes before n are read has ended early.
    if (r == 0) return fail(kTarTruncated);
    got += r;
  }
  return {};
}

Status TarReader::skip(std::uint64_t n) {
  char buf[16384];
  while (n > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
    TRY_VOID(fill(buf, piece));
    n -= piece;
  }
  return {};
}

Result<std::string> TarReader::read_body(std::uint64_t size) {
  if (size > kMaxExtensionBytes) return fail(kTarHeaderTooLong);
  std::string body(static_cast<std::size_t>(size), '\0');
  TRY_VOID(fill(body.data(), body.size()));
  // Bodies are padded to whole blocks: a 700-byte body is followed by 324 skipped bytes.
  TRY_VOID(skip((kBlock - size % kBlock) % kBlock));
  return body;
}

Result<std::optional<TarMember>> TarReader::next() {
  // Data the caller never read, and its padding, must be passed over before the next header.
  TRY_VOID(skip(unread_ + padding_));
  unread_ = padding_ = 0;
  Pending pending;
  for (;;) {
    char h[kBlock];
    // The stream may end where a header would begin: an archive without its closing zero blocks.
    std::size_t got = 0;
    while (got < kBlock) {
      std::size_t r = TRY(source_(h + got, kBlock - got));
      if (r == 0) break;
      got += r;
    }
    // An end between members means there are no more members. An end after extension headers means
    // their member is missing, and the truncation check below reports it.
    if (got == 0 && !pending.any) return std::optional<TarMember>();
    if (got < kBlock) return fail(kTarTruncated);
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) {
      // A closing zero block right after extension headers leaves them with no member.
      if (pending.any) return fail(kTarDamaged);
      return std::optional<TarMember>();
    }
    if (!checksum_matches(h)) return fail(kTarDamaged);
    auto size = number(h, 124, 12);
    if (!size) return fail(kTarDamaged);
    const char type = h[156];

    if (type == 'x' || type == 'L' || type == 'K') {
      std::string body = TRY(read_body(*size));
      pending.any = true;
      if (type == 'x') {
        TRY_VOID(apply_pax(body, pending));
      } else if (type == 'L') {
        pending.long_name = body.substr(0, body.find('\0'));
      }  // 'K' names a link target, which no accepted member has
      continue;
    }

    TarMember m;
    m.type = type;
    m.sparse = pending.sparse;
    // A pax size takes the place of the header's size field.
    m.size = pending.pax_size ? *pending.pax_size : *size;
    // A pax path wins over a GNU long name, which wins over the header's own name field.
    if (pending.pax_path) {
      m.path = std::move(*pending.pax_path);
    } else if (pending.long_name) {
      m.path = std::move(*pending.long_name);
    } else {
      m.path = std::string(field(h, 0, 100));
      // POSIX ustar keeps the leading part of a long path in the prefix field; GNU's magic
      // ("ustar  ") uses that room for other things.
      if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
        std::string_view prefix = field(h, 345, 155);
        if (!prefix.empty()) m.path = std::string(prefix) + "/" + m.path;
      }
    }
    unread_ = m.size;
    // For example, a 1000-byte member is followed by 24 padding bytes.
    padding_ = (kBlock - m.size % kBlock) % kBlock;
    return std::optional<TarMember>(std::move(m));
  }
}

// Reads all the data still unread; called a second time for the same member, it gives an empty
// string.
Result<std::string> TarReader::read_data() {
  std::string data(static_cast<std::size_t>(unread_), '\0');
  TRY_VOID(fill(data.data(), data.size()));
  unread_ = 0;
  return data;
}

}  // namespace kestrune::skill_store
