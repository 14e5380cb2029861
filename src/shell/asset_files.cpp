#include "shell/asset_files.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace kestrune::shell {

bool path_within(const std::filesystem::path& inside, const std::filesystem::path& folder) {
  auto f = folder.begin(), i = inside.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    if (i == inside.end() || *i != *f) return false;
  }
  return true;
}

Result<std::filesystem::path> requested_file(std::string_view request_path, const std::string& token) {
  // "/" TOKEN "/" ABSOLUTE-PATH (the absolute path keeps its own leading "/").
  if (request_path.size() < token.size() + 3 || request_path[0] != '/') return fail("malformed");
  // A NUL (sent as %00) would cut the name short where the system reads it: another file.
  if (request_path.find('\0') != std::string_view::npos) return fail("NUL in the path");
  std::string given(request_path.substr(1, token.size()));
  if (!constant_time_equal(given, token) || request_path[token.size() + 1] != '/') return fail("token");
  // The path is an address as the program gives it to the page (a file's `abs`, a destination), in
  // the one form every name is shown in, read back to its bytes as every address that comes back is.
  auto raw = fs::raw_of_shown(request_path.substr(token.size() + 2));
  if (!raw) return fail(raw.error());
  std::filesystem::path wanted(std::move(*raw));
  if (!wanted.is_absolute()) return fail("not absolute");
  for (const auto& part : wanted) {
    if (part == "..") return fail("parent folder");
  }
  return wanted;
}

Result<std::filesystem::path> resolve_scoped_file(std::string_view request_path, const std::string& token,
                                                  const std::vector<std::filesystem::path>& scope) {
  auto wanted = TRY(requested_file(request_path, token));
  std::error_code ec;
  auto canon = std::filesystem::canonical(wanted, ec);
  if (ec) return fail("missing");
  for (const auto& folder : scope) {
    auto base = std::filesystem::canonical(folder, ec);
    if (ec) continue;
    if (path_within(canon, base)) return canon;
  }
  return fail("outside");
}

namespace {

// The parts of `path` below `folder` as written ("." and empty parts left out); none when it does not
// lie there.
std::optional<std::vector<std::string>> parts_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& folder) {
  auto parts_of = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      if (part.empty() || part == "/" || part == ".") continue;
      out.push_back(part.native());
    }
    return out;
  };
  const auto p = parts_of(path), f = parts_of(folder);
  if (p.size() < f.size() || !std::equal(f.begin(), f.end(), p.begin())) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(f.size()), p.end());
}

// The file at `below` (the parts after `sealed.name`) reached from the sealed folder's base without a
// link, or an invalid Fd.
fs::Fd open_sealed(const SealedFolder& sealed, const std::vector<std::string>& below) {
  if (below.empty()) return fs::Fd();
  fs::Fd base(::open(sealed.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return base;
  std::filesystem::path folder = sealed.name;
  for (std::size_t i = 0; i + 1 < below.size(); ++i) folder /= below[i];
  fs::Fd dir = fs::open_dir_beneath(base.get(), folder, false);
  if (!dir) return dir;
  return fs::open_file_at(dir.get(), below.back(), O_RDONLY);
}

}  // namespace

std::optional<ScopedFile> open_scoped_file(std::string_view request_path, const std::string& token,
                                           const AssetScope& scope) {
  auto wanted = requested_file(request_path, token);
  if (!wanted) return std::nullopt;
  for (const auto& sealed : scope.sealed) {
    std::error_code ec;
    const auto canonical_base = std::filesystem::canonical(sealed.base, ec);
    for (const auto& base : {sealed.base, ec ? sealed.base : canonical_base}) {
      auto below = parts_below(*wanted, base / sealed.name);
      if (!below) continue;
      fs::Fd fd = open_sealed(sealed, *below);
      if (!fd) return std::nullopt;
      return ScopedFile{std::move(fd), *wanted};
    }
  }
  auto file = resolve_scoped_file(request_path, token, scope.folders);
  if (!file) return std::nullopt;
  // The canonical path holds no link; O_NOFOLLOW keeps one swapped in since from being followed.
  fs::Fd fd(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ScopedFile{std::move(fd), *file};
}

std::optional<ByteRange> satisfiable_range(std::int64_t first, std::int64_t last, std::uint64_t size) {
  if (first < 0 && last < 0) return std::nullopt;
  if (first < 0) {
    // The last `last` bytes.
    if (last == 0 || size == 0) return std::nullopt;
    std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size);
    return ByteRange{size - n, n};
  }
  auto start = static_cast<std::uint64_t>(first);
  if (start >= size) return std::nullopt;
  std::uint64_t end = last < 0 ? size - 1 : std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size - 1);
  if (end < start) return std::nullopt;
  return ByteRange{start, end - start + 1};
}

bool runs_as_document(std::string_view type) {
  for (std::string_view t : {"text/html", "application/xhtml+xml", "image/svg+xml", "application/xml", "text/xml"}) {
    if (type.substr(0, t.size()) == t && (type.size() == t.size() || type[t.size()] == ';')) return true;
  }
  return false;
}

void serve_scoped_file(const httplib::Request& req, httplib::Response& res, const std::string& token,
                       const AssetScope& scope) {
  auto file = open_scoped_file(req.path, token, scope);
  struct stat st;
  if (!file || ::fstat(file->fd.get(), &st) != 0) {
    res.status = 404;
    return;
  }
  int fd = file->fd.release();
  auto handle = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  std::string type = mime_type(file->path.filename().native());
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  // Anything a browser opened at its own address could run script in: HTML, and SVG and XML too.
  if (runs_as_document(type)) {
    res.set_header("Content-Security-Policy", "sandbox allow-scripts allow-popups allow-forms");
  }
  res.set_header("Accept-Ranges", "bytes");

  auto size = static_cast<std::uint64_t>(st.st_size);
  ByteRange span{0, size};
  if (req.has_header("Range")) {
    // One range is answered with that part; several at once (which previews never ask for) with
    // the whole file, as a server may. A range that starts past the end is refused.
    httplib::Ranges ranges;
    if (httplib::detail::parse_range_header(req.get_header_value("Range"), ranges) && ranges.size() == 1) {
      auto part = satisfiable_range(ranges[0].first, ranges[0].second, size);
      if (!part) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
      }
      span = *part;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", span.offset, span.offset + span.length - 1, size));
    }
  }
  res.set_content_provider(
      static_cast<std::size_t>(span.length), type,
      [handle, base = span.offset](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        offset += base;
        char buf[65536];
        while (length > 0) {
          ssize_t n = ::pread(*handle, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
          if (n <= 0) return false;  // the file shrank or failed: end the response
          if (!sink.write(buf, static_cast<std::size_t>(n))) return false;
          offset += static_cast<std::size_t>(n);
          length -= static_cast<std::size_t>(n);
        }
        return true;
      },
      [handle](bool) {});
}

}  // namespace kestrune::shell
