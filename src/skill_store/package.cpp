#include "skill_store/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/temp_lock.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "skill_store/tar_reader.hpp"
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
constexpr const char* kNotGzip = "пакет навыка не сжат gzip";
constexpr const char* kGzipTruncated = "пакет навыка повреждён: сжатые данные обрываются";
constexpr const char* kGzipDamaged = "пакет навыка повреждён: сжатые данные испорчены";
constexpr const char* kNameMismatch = "имя навыка в SKILL.md пакета не совпадает с его ID в каталоге";

// Two workers storing the same digest share one temporary file; the writes take turns.
std::mutex cache_write_mutex;

bool part_is_safe(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.size() > NAME_MAX) return false;  // no file system could name it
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

// What a failure of the gzip layer means for the package: the archive library says only in English
// whether the stream ended early or is broken otherwise.
std::string gzip_error(archive* a) {
  const char* e = archive_error_string(a);
  if (e != nullptr && std::string_view(e).find("truncated") != std::string_view::npos) return kGzipTruncated;
  return kGzipDamaged;
}

constexpr std::size_t kGzipHeaderBytes = 10;

bool starts_as_gzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// A path that names a file and, through a longer path, a folder too could never be written whole.
Status check_folder_shape(const std::vector<UnpackedFile>& files) {
  std::unordered_set<std::string_view> paths;
  for (const auto& f : files) paths.insert(f.path);
  for (const auto& f : files) {
    for (auto slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
      if (paths.contains(std::string_view(f.path).substr(0, slash))) return fail(kUnsafe);
    }
  }
  return {};
}

// The path of a file below the skill's folder: its parts after the id.
std::string below_skill(const UnpackedFile& file) {
  return file.path.substr(file.path.find('/') + 1);
}

// Writes `data` as the new file `rel` below the open folder `root`, creating the folders on its way.
Status write_new_file(int root, const std::string& rel, std::string_view data) {
  auto slash = rel.rfind('/');
  skills::Fd parent;
  int dir = root;
  if (slash != std::string::npos) {
    parent = TRY(skills::open_folder_below(fmt::format("/proc/self/fd/{}", root), rel.substr(0, slash)));
    dir = parent.get();
  }
  const std::string name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
  skills::Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return fail(fs::os_error_text(errno));
  if (!fs::write_all(out.get(), data) || ::fsync(out.get()) != 0) return fail(fs::os_error_text(errno));
  if (::close(out.release()) != 0) return fail(fs::os_error_text(errno));
  return {};
}

// A fresh temporary folder in `skills_dir`, held (temp_lock.hpp) while it is open.
Result<std::pair<std::string, skills::Fd>> make_staging_folder(int skills_dir) {
  for (;;) {
    std::string name = fs::temp_file_name();
    if (::mkdirat(skills_dir, name.c_str(), 0755) != 0) return fail(fs::os_error_text(errno));
    skills::Fd fd(::openat(skills_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail(fs::os_error_text(errno));
    if (fs::hold_temp(fd.get())) return std::pair{std::move(name), std::move(fd)};
  }
}

// Which of the package's files the skill's existing folder still lacks. A part on the way that is a
// link, or a file where the package needs a folder, fails the installation before anything is
// written; whatever already exists at a file's own path is left as it is.
Result<std::vector<const UnpackedFile*>> missing_files(const stdfs::path& skills_dir,
                                                       const std::vector<UnpackedFile>& files) {
  std::vector<const UnpackedFile*> missing;
  for (const auto& f : files) {
    auto parts = split_path(f.path);
    stdfs::path so_far = skills_dir;
    bool exists = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      so_far /= std::string(parts[i]);
      if (!exists) continue;
      struct stat st;
      if (::lstat(so_far.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(fs::os_error_text(errno));
        exists = false;
      } else if (S_ISLNK(st.st_mode)) {
        return fail(skills::kLinkInSkill);
      } else if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) {
        return fail(fs::os_error_text(ENOTDIR));
      }
    }
    if (!exists) missing.push_back(&f);
  }
  return missing;
}

// Moves the staged file `rel` into the skill's folder unless something has taken its place since.
Status move_into_skill(int staging, int skill, const std::string& rel) {
  auto slash = rel.rfind('/');
  skills::Fd parent;
  int dir = skill;
  if (slash != std::string::npos) {
    parent = TRY(skills::open_folder_below(fmt::format("/proc/self/fd/{}", skill), rel.substr(0, slash)));
    dir = parent.get();
  }
  const std::string name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
  if (::renameat2(staging, rel.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0 || errno == EEXIST)
    return {};
  // A file system that cannot refuse to replace in a rename: a hard link cannot replace either.
  if (errno == EINVAL && (::linkat(staging, rel.c_str(), dir, name.c_str(), 0) == 0 || errno == EEXIST))
    return {};
  return fail(fs::os_error_text(errno));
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

bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

bool is_package_download_temp(std::string_view name) {
  constexpr std::string_view suffix = ".tar.download-tmp";
  return name.ends_with(suffix) && is_sha256_hex(name.substr(0, name.size() - suffix.size()));
}

std::size_t remove_stale_downloads_in(const stdfs::path& workspace, const stdfs::path& folder,
                                      bool (*ours)(std::string_view), long long before_ns) {
  // Reached without following a link: the cache lies in the workspace's hidden folder.
  int fd = session::kept_folder_fd(workspace, folder, session::FolderUse::kWrite).release();
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::size_t removed = 0;
  while (dirent* e = ::readdir(dir)) {
    struct stat st;
    if (!ours(e->d_name) || ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (fs::remove_unheld_temp(::dirfd(dir), e->d_name, before_ns)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

stdfs::path skill_cache_dir(const stdfs::path& workspace) {
  return workspace / ".kestrune" / "skill-cache";
}

std::size_t remove_stale_cache_downloads(const stdfs::path& workspace,
                                         std::chrono::system_clock::time_point before) {
  const stdfs::path store_dir = skill_cache_dir(workspace);
  using namespace std::chrono;
  const long long limit = duration_cast<nanoseconds>(before.time_since_epoch()).count();
  std::size_t removed = remove_stale_downloads_in(
      workspace, store_dir, [](std::string_view name) { return name == "catalog.download-tmp"; }, limit);
  return removed +
         remove_stale_downloads_in(workspace, store_dir / "packages", is_package_download_temp, limit);
}

Status write_cache_file(const stdfs::path& workspace, const stdfs::path& rel, std::string_view bytes) {
  const std::string name = rel.filename().native();
  if (name.empty() || name == "." || name == "..") return fail(kBadCachePath);
  std::lock_guard lock(cache_write_mutex);
  // The cache is reached (and made) without following a link in the workspace's hidden folder, and
  // every folder in it without following one either.
  fs::Fd store =
      TRY(session::open_kept_folder(workspace, skill_cache_dir(workspace), session::FolderUse::kMake));
  skills::Fd dir = TRY(skills::open_folder_below(fs::path_in(store.get(), "."), rel.parent_path()));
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
  // The archive library only undoes the gzip compression; the tar headers are read by TarReader,
  // which gives each member's type byte as recorded and its path as bytes, whatever the locale.
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return fail(fs::os_error_text(ENOMEM));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  // A package is gzip-compressed; an uncompressed archive is not one. A gzip stream cut short, even
  // before the end of its header, is a damaged package.
  if (!starts_as_gzip(bytes)) return fail(kNotGzip);
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(gzip_error(a.get()));
  archive_entry* stream = nullptr;
  int r = archive_read_next_header(a.get(), &stream);
  if (r < ARCHIVE_WARN) return fail(gzip_error(a.get()));
  // Not taken for gzip though it starts as such: a stream shorter than a gzip header, or a header
  // that no gzip writer makes.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return fail(bytes.size() < kGzipHeaderBytes ? kGzipTruncated : kGzipDamaged);
  TarReader tar([&](char* buf, std::size_t n) -> Result<std::size_t> {
    if (r == ARCHIVE_EOF) return 0;
    la_ssize_t got = archive_read_data(a.get(), buf, n);
    if (got < 0) return fail(gzip_error(a.get()));
    return static_cast<std::size_t>(got);
  });

  std::vector<UnpackedFile> files;
  std::unordered_set<std::string> seen;  // accepted paths, lower-cased
  std::uint64_t total = 0;
  for (;;) {
    auto member = TRY(tar.next());
    if (!member) break;
    std::string path = std::move(member->path);
    // A pax path may hold a NUL byte, where the system would end it: "s/..\0" would act as "s/..".
    if (!fs::valid_utf8(path) || fs::has_nul(path)) return fail(kBadPath);

    // Regular files only, by the type byte itself: folders, links of both kinds, devices, FIFOs,
    // contiguous and sparse files, pax global headers, volume labels and unknown types are refused.
    if ((member->type != '0' && member->type != '\0') || member->sparse) return fail(kUnsafe);
    auto parts = split_path(path);
    if (parts.size() < 2 || parts.front() != id) return fail(kUnsafe);
    if (!std::all_of(parts.begin(), parts.end(), part_is_safe)) return fail(kUnsafe);
    if (!seen.insert(text::lowercase(path)).second) return fail(kUnsafe);

    const std::uint64_t size = member->size;
    if (size > kMaxPackageFileBytes) return fail(kUnsafe);
    if (total + size > kMaxPackageTotalBytes || files.size() >= kMaxPackageFiles)
      return fail(kPackageTooLarge);
    total += size;

    std::string data = TRY(tar.read_data());
    files.push_back({std::move(path), std::move(data)});
  }
  TRY_VOID(check_folder_shape(files));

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

Status install_skill_package(const StarterSkill& record, const stdfs::path& workspace,
                             const stdfs::path& skills_dir) {
  const Package& package = *record.package;
  const stdfs::path rel = stdfs::path("packages") / (package.sha256 + ".tar.gz");
  const stdfs::path cache_file = skill_cache_dir(workspace) / rel;

  std::string bytes;
  bool cached = false;
  // The cached copy is looked at beneath the workspace's hidden folder: a link there is not followed
  // and only a plain file is read (anything else is downloaded again and stored in its place).
  fs::Fd packages = session::kept_folder_fd(workspace, cache_file.parent_path(), session::FolderUse::kRead);
  const std::string cache_name = cache_file.filename().native();
  struct stat st;
  if (packages && fs::stat_at(packages.get(), cache_name, st) && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) == package.size) {
    if (auto r = fs::read_file_at(packages.get(), cache_name); r && package_matches(*r, package)) {
      bytes = std::move(*r);
      cached = true;
    }
  }
  if (!cached) {
    bytes = TRY(download_store_file(package.url, package.size, 60));
    if (!package_matches(bytes, package)) return fail(kDigestMismatch);
    TRY_VOID(write_cache_file(workspace, rel, bytes));
  }

  if (!is_valid_skill_id(record.id)) return fail(kBadId);
  auto files = TRY(read_package_archive(bytes, record.id));

  const std::string top_skill_md = record.id + "/SKILL.md";
  std::stable_partition(files.begin(), files.end(),
                        [&](const UnpackedFile& f) { return f.path != top_skill_md; });
  return write_skill_folder(skills_dir, record.id, files);
}

Status write_skill_folder(const stdfs::path& skills_dir, const std::string& id,
                          const std::vector<UnpackedFile>& files) {
  // Every file is first written into a temporary folder beside the skill's folder; only when all
  // of them are there does the skill's folder get them, so a failure leaves it as it was.
  skills::Fd skills(::open(skills_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (skills.get() < 0) return fail(fs::os_error_text(errno));
  // Every file must stay reachable by its path, in the temporary folder as in the skill's.
  const std::size_t longer_top = std::max(id.size(), fs::temp_file_name().size());
  for (const auto& f : files) {
    if (skills_dir.native().size() + 1 + longer_top + 1 + below_skill(f).size() >= PATH_MAX)
      return fail(fs::os_error_text(ENAMETOOLONG));
  }
  TRY_VOID(reject_link_in_skill(skills_dir / id));
  struct stat st;
  const bool fresh = ::fstatat(skills.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
  std::vector<const UnpackedFile*> to_write;
  if (fresh) {
    for (const auto& f : files) to_write.push_back(&f);
  } else {
    to_write = TRY(missing_files(skills_dir, files));
    if (to_write.empty()) return {};
  }

  auto [staging_name, staging] = TRY(make_staging_folder(skills.get()));
  auto abandon = [&](std::string text) {
    fs::remove_tree(skills_dir / staging_name);
    return fail(std::move(text));
  };
  for (const auto* f : to_write) {
    if (auto ok = write_new_file(staging.get(), below_skill(*f), f->data); !ok) return abandon(ok.error());
  }

  if (fresh) {
    int renamed = ::renameat2(skills.get(), staging_name.c_str(), skills.get(), id.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 &&
        errno == EINVAL)  // no such rename here; a folder that appeared is not replaced either
      renamed = ::renameat(skills.get(), staging_name.c_str(), skills.get(), id.c_str());
    if (renamed == 0) {
      ::fsync(skills.get());
      return {};
    }
    if (errno != EEXIST && errno != ENOTEMPTY) return abandon(fs::os_error_text(errno));
    // The skill's folder appeared meanwhile: it gets only what it lacks, as an existing one does.
    fs::remove_tree(skills_dir / staging_name);
    return write_skill_folder(skills_dir, id, files);
  }
  auto skill = skills::open_folder_below(skills_dir, id);
  if (!skill) return abandon(skill.error());
  // Each file appears whole under its own name; a move can fail only through the file system itself.
  for (const auto* f : to_write) {
    if (auto ok = move_into_skill(staging.get(), skill->get(), below_skill(*f)); !ok)
      return abandon(ok.error());
  }
  fs::remove_tree(skills_dir / staging_name);
  ::fsync(skill->get());
  return {};
}

}  // namespace kestrune::skill_store
