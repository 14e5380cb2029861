#include "shell/folder_browser.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

#include "platform/fd.hpp"
#include "platform/fs.hpp"

namespace kestrune::shell {
namespace {

namespace stdfs = std::filesystem;

std::string in_quotes(const std::string& path) {
  return "«" + path + "»";
}

// The absolute path the request names, "." and ".." resolved by name as the picker's path bar does
// (a link's ".." is the folder that holds the link).
Result<std::string> requested_path(const std::string& typed, const std::string& home) {
  if (fs::has_nul(typed)) return fail("В пути есть недопустимый символ.");
  std::string path = typed;
  if (path.empty() || path == "~") {
    path = home;
  } else if (path.starts_with("~/")) {
    path = home + path.substr(1);
  } else if (!path.starts_with("/")) {
    return fail("Введите полный путь: он начинается с «/» или «~».");
  }
  std::string normal = stdfs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

struct Found {
  std::string name;
  bool folder;
  std::string key;  // the sort key: case and digits as a file manager sorts them
};

// Names compare as a file manager shows them: without regard to case, and a run of digits by its
// number ("9" before "10"). The key is the name case-folded: a plain copy lowered for ASCII names,
// GLib's Unicode folding only for the others, so a folder of a hundred thousand entries sorts fast.
std::string sort_key(const std::string& name) {
  const bool ascii =
      std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string key = name;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  }
  std::unique_ptr<gchar, decltype(&g_free)> folded(g_utf8_casefold(name.c_str(), -1), g_free);
  return folded ? std::string(folded.get()) : name;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Less-than of two keys, digits runs compared by value.
bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      std::string_view na = a.substr(i, ie - i), nb = b.substr(j, je - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

// Kind of one entry: the directory's own type byte where the file system gives one, a stat only for
// links and file systems that leave it unknown. Sockets, pipes, devices and dangling links are none.
enum class Kind { None, Folder, File };
Kind kind_of(int dir_fd, const dirent* entry) {
  switch (entry->d_type) {
    case DT_DIR:
      return Kind::Folder;
    case DT_REG:
      return Kind::File;
    case DT_LNK:
    case DT_UNKNOWN: {
      struct stat st {};
      if (fstatat(dir_fd, entry->d_name, &st, 0) != 0) return Kind::None;
      if (S_ISDIR(st.st_mode)) return Kind::Folder;
      if (S_ISREG(st.st_mode)) return Kind::File;
      return Kind::None;
    }
    default:
      return Kind::None;
  }
}

bool blank_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string child_of(const std::string& where, std::string_view name) {
  return where == "/" ? "/" + std::string(name) : where + "/" + std::string(name);
}

// Why mkdir could not make `made` (the folder `name` in `where`), in the user's words.
std::string mkdir_failure(int err, const std::string& where, std::string_view name, const std::string& made) {
  if (err == EEXIST) {
    struct stat there {};
    if (lstat(made.c_str(), &there) == 0 && S_ISDIR(there.st_mode))
      return "Папка " + in_quotes(std::string(name)) + " здесь уже есть.";
    return "Здесь уже есть файл " + in_quotes(std::string(name)) + ".";
  }
  if (err == EACCES || err == EPERM || err == EROFS)
    return "Нет прав создать папку в " + in_quotes(where) + ".";
  if (err == ENAMETOOLONG) return "Слишком длинный путь: " + in_quotes(made) + ".";
  return "Не удалось создать папку " + in_quotes(made) + ": " + fs::os_error_text(err);
}

// The longest path the system takes whole (PATH_MAX less its terminating NUL): a deeper folder could
// be made level by level, but nothing could open it by its path afterwards.
constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;

}  // namespace

Result<BrowseListing> browse_folder(const BrowseRequest& request, const std::string& home) {
  BrowseListing listing;
  listing.home = home.empty() ? "/" : home;
  listing.path = TRY(requested_path(request.path, listing.home));
  if (listing.path != "/") listing.parent = stdfs::path(listing.path).parent_path().string();

  struct stat st {};
  if (stat(listing.path.c_str(), &st) != 0) {
    if (errno == EACCES) return fail("Нет доступа к папке " + in_quotes(listing.path) + ".");
    return fail("Папка не найдена: " + in_quotes(listing.path) + ".");
  }
  if (!S_ISDIR(st.st_mode)) {
    if (request.files && S_ISREG(st.st_mode)) {
      listing.file = true;
      return listing;
    }
    return fail("Это не папка: " + in_quotes(listing.path) + ".");
  }

  DIR* dir = opendir(listing.path.c_str());
  if (!dir) {
    if (errno == EACCES) return fail("Нет доступа к папке " + in_quotes(listing.path) + ".");
    return fail("Не удалось открыть папку " + in_quotes(listing.path) + ".");
  }
  std::unique_ptr<DIR, decltype(&closedir)> held(dir, closedir);
  const int dir_fd = dirfd(dir);

  std::vector<Found> found;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!request.hidden && name.front() == '.') continue;
    // A name that is not UTF-8 cannot travel to the page and back as text: whatever path the page
    // sent for it would name another, most likely missing, entry.
    if (!fs::valid_utf8(name)) continue;
    // Files are of interest only to a file picker; their kind costs nothing when the type byte is there.
    if (!request.files && entry->d_type == DT_REG) continue;
    const Kind kind = kind_of(dir_fd, entry);
    if (kind == Kind::None || (kind == Kind::File && !request.files)) continue;
    found.push_back({std::string(name), kind == Kind::Folder, {}});
  }
  for (auto& f : found) f.key = sort_key(f.name);
  auto before = [](const Found& a, const Found& b) {
    if (a.folder != b.folder) return a.folder;
    if (natural_less(a.key, b.key)) return true;
    if (natural_less(b.key, a.key)) return false;
    return a.name < b.name;
  };
  const std::size_t shown = std::min(found.size(), kBrowseLimit);
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(shown), found.end(), before);
  listing.entries.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i)
    listing.entries.push_back({std::move(found[i].name), found[i].folder});
  listing.more = found.size() - shown;
  return listing;
}

json::Json browse_listing_value(const BrowseListing& listing) {
  json::Json entries = json::Json::array();
  for (const auto& e : listing.entries) entries.push_back({{"name", e.name}, {"folder", e.folder}});
  return {
      {"path", listing.path}, {"parent", listing.parent ? json::Json(*listing.parent) : json::Json(nullptr)},
      {"file", listing.file}, {"entries", std::move(entries)},
      {"more", listing.more}, {"home", listing.home},
  };
}

Status check_folder_name(std::string_view name) {
  if (blank_name(name)) return fail("Введите имя папки.");
  if (name == "." || name == "..") return fail("Имя «" + std::string(name) + "» не подходит для папки.");
  if (name.find('/') != std::string_view::npos) return fail("В имени папки не может быть «/».");
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (control || !fs::valid_utf8(name)) return fail("В имени папки есть недопустимый символ.");
  if (name.size() > kMaxFolderNameBytes)
    return fail("Слишком длинное имя папки: не больше 255 байт (около 127 русских букв).");
  return {};
}

Result<std::string> make_folder(const std::string& parent, std::string_view name, const std::string& home) {
  const std::string where = TRY(requested_path(parent, home.empty() ? "/" : home));
  TRY_VOID(check_folder_name(name));
  struct stat st {};
  if (stat(where.c_str(), &st) != 0) {
    if (errno == EACCES) return fail("Нет доступа к папке " + in_quotes(where) + ".");
    return fail("Папка не найдена: " + in_quotes(where) + ".");
  }
  if (!S_ISDIR(st.st_mode)) return fail("Это не папка: " + in_quotes(where) + ".");
  const std::string made = child_of(where, name);
  // mkdir itself decides whether the name is taken, so nothing made meanwhile is ever replaced.
  if (::mkdir(made.c_str(), 0777) == 0) return made;
  return fail(mkdir_failure(errno, where, name, made));
}

Result<FolderPlan> plan_folders(const std::string& path, const std::string& home) {
  const std::string wanted = TRY(requested_path(path, home.empty() ? "/" : home));
  if (wanted.size() > kMaxPathBytes) return fail("Слишком длинный путь: " + in_quotes(wanted) + ".");
  FolderPlan plan{"/", {}};
  std::vector<std::string> parts;
  for (const auto& part : stdfs::path(wanted).relative_path()) parts.push_back(part.string());
  std::size_t i = 0;
  // Down from the root while the levels are there. A link to a folder is a folder, as in the
  // listing the user walks; any other link, and anything but a folder, stands in the way.
  for (; i < parts.size(); ++i) {
    const std::string next = child_of(plan.parent, parts[i]);
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      if (errno == EACCES) return fail("Нет доступа к папке " + in_quotes(plan.parent) + ".");
      return fail("Не удалось открыть папку " + in_quotes(next) + ": " + fs::os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (stat(next.c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
        return fail("Это ссылка, а не папка: " + in_quotes(next) + ".");
    } else if (!S_ISDIR(st.st_mode)) {
      return fail("Это не папка: " + in_quotes(next) + ".");
    }
    plan.parent = next;
  }
  // Every name to be made passes the check of a single new folder before anything is made.
  for (; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (blank_name(name)) return fail("Имя " + in_quotes(name) + " не подходит для папки.");
    TRY_VOID(check_folder_name(name));
    plan.names.push_back(name);
  }
  return plan;
}

json::Json folder_plan_value(const FolderPlan& plan) {
  return {{"parent", plan.parent}, {"names", plan.names}};
}

Result<std::string> make_folders(const std::string& path, const std::string& home) {
  const FolderPlan plan = TRY(plan_folders(path, home));
  if (plan.names.empty()) return fail("Папка " + in_quotes(plan.parent) + " уже есть.");
  std::vector<fs::Fd> levels;
  levels.emplace_back(::open(plan.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (levels.back().get() < 0) {
    if (errno == EACCES) return fail("Нет доступа к папке " + in_quotes(plan.parent) + ".");
    return fail("Не удалось открыть папку " + in_quotes(plan.parent) + ".");
  }
  // Takes away what this call made, deepest first. AT_REMOVEDIR removes only an empty folder, so
  // whatever someone put into one meanwhile stays, and so does the folder.
  std::size_t made_count = 0;
  auto undo = [&](std::string text) -> Result<std::string> {
    for (std::size_t k = made_count; k-- > 0;)
      ::unlinkat(levels[k].get(), plan.names[k].c_str(), AT_REMOVEDIR);
    return fail(std::move(text));
  };
  std::string where = plan.parent;
  for (const auto& name : plan.names) {
    const std::string made = child_of(where, name);
    // mkdir, not a walk that takes what it finds: a name taken meanwhile, by a folder or a link,
    // stops the making rather than being gone through.
    if (::mkdirat(levels.back().get(), name.c_str(), 0777) != 0) {
      const int err = errno;
      return undo(mkdir_failure(err, where, name, made));
    }
    ++made_count;
    fs::Fd level(
        ::openat(levels.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (level.get() < 0) {
      const int err = errno;
      return undo("Не удалось открыть папку " + in_quotes(made) + ": " + fs::os_error_text(err));
    }
    levels.push_back(std::move(level));
    where = made;
  }
  return where;
}

}  // namespace kestrune::shell
