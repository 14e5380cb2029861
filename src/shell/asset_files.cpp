#include "shell/asset_files.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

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

Result<std::filesystem::path> resolve_scoped_file(std::string_view request_path, const std::string& token,
                                                  const std::vector<std::filesystem::path>& scope) {
  // "/" TOKEN "/" ABSOLUTE-PATH (the absolute path keeps its own leading "/").
  if (request_path.size() < token.size() + 3 || request_path[0] != '/') return fail("malformed");
  std::string given(request_path.substr(1, token.size()));
  if (!constant_time_equal(given, token) || request_path[token.size() + 1] != '/') return fail("token");
  std::filesystem::path wanted(std::string(request_path.substr(token.size() + 2)));
  if (!wanted.is_absolute()) return fail("not absolute");
  for (const auto& part : wanted) {
    if (part == "..") return fail("parent folder");
  }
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

void serve_scoped_file(const httplib::Request& req, httplib::Response& res, const std::string& token,
                       const std::vector<std::filesystem::path>& scope) {
  auto file = resolve_scoped_file(req.path, token, scope);
  if (!file) {
    res.status = 404;
    return;
  }
  // The canonical path holds no link; O_NOFOLLOW keeps one swapped in since from being followed.
  int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    res.status = 404;
    return;
  }
  auto handle = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  std::string type = mime_type(file->filename().native());
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  if (type.rfind("text/html", 0) == 0) {
    res.set_header("Content-Security-Policy", "sandbox allow-scripts allow-popups allow-forms");
  }
  res.set_content_provider(
      static_cast<std::size_t>(st.st_size), type,
      [handle](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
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
