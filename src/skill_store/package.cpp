#include "skill_store/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "skills/safe_dir.hpp"
#include "skills/scan.hpp"
#include "skills/seed.hpp"

namespace kestrune::skill_store {
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kDownloadFailed = "не удалось скачать навыки. Проверьте интернет и повторите";
constexpr const char* kUnexpected = "хранилище навыков вернуло неожиданный ответ";
constexpr const char* kInterrupted = "загрузка навыков прервана";
constexpr const char* kTooLargeAnswer = "слишком большой ответ хранилища навыков";
constexpr const char* kBadCachePath = "неверный путь кэша";
constexpr const char* kDigestMismatch = "контрольная сумма пакета не совпала — повторите загрузку";
constexpr const char* kBadId = "неверный ID навыка";
constexpr const char* kBadPath = "неверный путь навыка";
constexpr const char* kUnsafe = "небезопасный файл в пакете навыка";
constexpr const char* kPackageTooLarge = "пакет навыка слишком большой";
constexpr const char* kNoSkillMd = "в пакете отсутствует SKILL.md";
constexpr const char* kNameMismatch = "имя навыка в SKILL.md пакета не совпадает с его ID в каталоге";

// Two workers storing the same digest share one temporary file; the writes take turns.
std::mutex cache_write_mutex;

bool part_is_safe(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.find_first_of("\\:<>\"|?*") != std::string_view::npos) return false;
  return part.back() != '.' && part.back() != ' ';
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_error(archive* a) {
  const char* e = archive_error_string(a);
  return e && *e ? e : "архив пакета повреждён";
}

Status write_package_file(const stdfs::path& skills_dir, const UnpackedFile& file) {
  auto parts = split_path(file.path);
  stdfs::path so_far = skills_dir;
  for (auto part : parts) {
    so_far /= std::string(part);
    TRY_VOID(reject_link_in_skill(so_far));
  }
  if (path_exists(so_far)) return {};
  stdfs::path below;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) below /= std::string(parts[i]);
  skills::Fd dir = TRY(skills::open_folder_below(skills_dir, below));
  return skills::replace_file_in(dir.get(), std::string(parts.back()), file.data, skills::temp_file_name());
}

}  // namespace

Result<std::string> download_store_file(const std::string& url, std::uint64_t max, int limit_seconds) {
  http::Request request;
  request.url = url;
  request.agent.connect_timeout = std::chrono::seconds(5);
  request.agent.total_timeout = std::chrono::seconds(limit_seconds);
  request.agent.read_timeout = std::chrono::milliseconds(0);
  request.agent.max_redirects = 0;
  request.agent.use_proxy = false;

  long status = 0;
  bool too_large = false;
  std::string body;
  http::Handler handler;
  handler.on_head = [&](const http::Head& head) {
    status = head.status;
    return status == 200;  // anything else is decided without reading the body
  };
  handler.on_body = [&](std::string_view piece) {
    std::uint64_t room = max + 1 - body.size();
    body.append(piece.substr(0, std::min<std::uint64_t>(room, piece.size())));
    if (body.size() > max) {
      too_large = true;
      return false;
    }
    return true;
  };
  http::Outcome out = http::send(request, handler);
  if (!out.head_seen) return fail(kDownloadFailed);
  if (status >= 400) return fail(kDownloadFailed);
  if (status != 200) return fail(kUnexpected);
  if (too_large) return fail(kTooLargeAnswer);
  if (out.ending != http::Ending::Complete) return fail(kInterrupted);
  return body;
}

std::string download_temp_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + ".download-tmp";
  return name.substr(0, dot) + ".download-tmp";
}

Status write_cache_file(const stdfs::path& store_dir, const stdfs::path& rel, std::string_view bytes) {
  const std::string name = rel.filename().native();
  if (name.empty() || name == "." || name == "..") return fail(kBadCachePath);
  std::lock_guard lock(cache_write_mutex);
  TRY_VOID(fs::create_dirs(store_dir));
  skills::Fd dir = TRY(skills::open_folder_below(store_dir, rel.parent_path()));
  return skills::replace_file_in(dir.get(), name, bytes, download_temp_name(name));
}

std::string sha256_hex(std::string_view bytes) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                           bytes.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

bool package_matches(std::string_view bytes, const Package& package) {
  return bytes.size() == package.size && sha256_hex(bytes) == package.sha256;
}

Status reject_link_in_skill(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return fail(skills::kLinkInSkill);
  return {};
}

bool path_exists(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<UnpackedFile>> read_package_archive(std::string_view bytes, const std::string& id) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return fail(fs::os_error_text(ENOMEM));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Names in the headers are UTF-8 bytes, whatever the process's locale.
  archive_read_set_options(a.get(), "hdrcharset=UTF-8");
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return fail(archive_error(a.get()));

  std::vector<UnpackedFile> files;
  std::unordered_set<std::string> seen;  // accepted paths, lower-cased
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error(a.get()));
    // A package is gzip-compressed; an uncompressed archive is not one.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("пакет навыка не сжат gzip");

    const char* raw = archive_entry_pathname(e);
    if (!raw) return fail(kBadPath);
    std::string path = raw;
    if (!fs::valid_utf8(path)) return fail(kBadPath);

    // Regular files only: folders, links of both kinds, devices, FIFOs and sparse files are refused.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr ||
        archive_entry_symlink(e) != nullptr || archive_entry_sparse_count(e) > 0) {
      return fail(kUnsafe);
    }
    auto parts = split_path(path);
    if (parts.size() < 2 || parts.front() != id) return fail(kUnsafe);
    if (!std::all_of(parts.begin(), parts.end(), part_is_safe)) return fail(kUnsafe);
    if (!seen.insert(text::lowercase(path)).second) return fail(kUnsafe);

    if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0) return fail(kUnsafe);
    const auto size = static_cast<std::uint64_t>(archive_entry_size(e));
    if (size > kMaxPackageFileBytes) return fail(kUnsafe);
    if (total + size > kMaxPackageTotalBytes || files.size() >= kMaxPackageFiles) return fail(kPackageTooLarge);
    total += size;

    std::string data(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      la_ssize_t n = archive_read_data(a.get(), data.data() + got, size - got);
      if (n < 0) return fail(archive_error(a.get()));
      if (n == 0) return fail("архив пакета обрывается");
      got += static_cast<std::size_t>(n);
    }
    files.push_back({std::move(path), std::move(data)});
  }

  const std::string skill_md = text::lowercase(id + "/SKILL.md");
  if (!seen.contains(skill_md)) return fail(kNoSkillMd);
  // The skill is listed under the name its SKILL.md gives (the folder's name when it gives none) and
  // enabled by id: a package naming another skill would be installed and never enabled.
  for (const auto& f : files) {
    if (text::lowercase(f.path) != skill_md) continue;
    auto header = skills::parse_skill_header(f.data);
    if (header.name && !skills::same_skill_name(*header.name, id)) return fail(kNameMismatch);
  }
  return files;
}

Status install_skill_package(const StarterSkill& record, const stdfs::path& store_dir,
                             const stdfs::path& skills_dir) {
  const Package& package = *record.package;
  const stdfs::path rel = stdfs::path("packages") / (package.sha256 + ".tar.gz");
  const stdfs::path cache_file = store_dir / rel;

  std::string bytes;
  bool cached = false;
  struct stat st;
  if (::stat(cache_file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == package.size) {
    if (auto r = fs::read_file(cache_file); r && package_matches(*r, package)) {
      bytes = std::move(*r);
      cached = true;
    }
  }
  if (!cached) {
    bytes = TRY(download_store_file(package.url, package.size, 60));
    if (!package_matches(bytes, package)) return fail(kDigestMismatch);
    TRY_VOID(write_cache_file(store_dir, rel, bytes));
  }

  if (!is_valid_skill_id(record.id)) return fail(kBadId);
  auto files = TRY(read_package_archive(bytes, record.id));

  const std::string top_skill_md = record.id + "/SKILL.md";
  std::stable_partition(files.begin(), files.end(), [&](const UnpackedFile& f) { return f.path != top_skill_md; });
  for (const auto& f : files) TRY_VOID(write_package_file(skills_dir, f));
  return {};
}

}  // namespace kestrune::skill_store
