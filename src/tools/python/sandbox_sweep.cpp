// What lies below the sandbox around a script's run. The folder it works in is walked before and after
// the run and the two lists of modification times are compared, which names the files it wrote. The
// same walk keeps the sandbox something a review can take: a link, or a file that a second name
// reaches, is never content (accepting it would act on whatever it leads to, and a later script's
// relative writes would go through it), so each is moved into the workspace's trash where the walk
// meets it, and the call's answer names it. The walk starts from the workspace's hidden folder, works
// relative to descriptors and never follows a link; no FIFO, socket or device is ever opened.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "tools/python/python_tool.hpp"

namespace kestrune::tools::python {

namespace stdfs = std::filesystem;

namespace {

// Moves per sweep: a process the script left behind that keeps making links cannot keep the walk
// going for ever. What is past the bound is noted as not cleared and waits for the next sweep.
constexpr std::size_t kMaxMoves = 20000;
// Names shown per line of the answer; the rest is counted.
constexpr std::size_t kShownNames = 20;

// A file's modification time as the file system library gives it.
stdfs::file_time_type modified(const struct stat& st) {
  const std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return std::chrono::time_point_cast<stdfs::file_time_type::duration>(std::chrono::file_clock::from_sys(at));
}

const char* odd_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "канал FIFO";
  if (S_ISSOCK(mode)) return "сокет";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "устройство";
  if (S_ISDIR(mode)) return "папка без доступа";
  if (S_ISREG(mode)) return "файл на месте папки";
  return "особый файл";
}

// Moves the entry `name` of the open folder `dir` into the trash. A folder the script made read-only
// would refuse the rename, so the owner's rights on it are given back (through its descriptor) and the
// move is tried once more; a folder being moved must itself be writable (its ".." changes), and gets
// the same through a descriptor of its own, opened without following anything. Gives the entry's place
// in the trash, relative to the workspace.
Result<std::string> trash_entry(const stdfs::path& root, int dir, const std::string& name) {
  auto moved = session::move_to_trash_at(root, dir, name);
  if (!moved) {
    session::restore_owner_rights(dir);
    session::give_owner_rights_at(dir, name);
    moved = session::move_to_trash_at(root, dir, name);
  }
  if (!moved) return fail(moved.error());
  return moved->lexically_relative(root).native();
}

// A raw path below the sandbox root: `shown` ("out", "run", "out/@projects/<id>") and the entry's own.
std::string below_root(const std::string& shown, std::string_view raw) {
  return raw.empty() ? shown : shown + "/" + std::string(raw);
}

// How the answer names entries: in the program's one form for a list of names (fs::shown_list),
// which the tools and review read back byte for byte, so no name can break the answer's line, pass
// for another (a name with white space at its ends is not its trimmed twin) or read as two.
void add_line(std::string& text, const char* head, const SweptEntries& names, const char* tail) {
  if (names.empty()) return;
  text += head;
  std::size_t shown = 0;
  for (const auto& [key, entry] : names) {
    if (shown == kShownNames) break;
    text += (shown++ ? ", " : "") + fs::shown_list({entry.place});
    if (!entry.note.empty()) text += " (" + entry.note + ")";
  }
  if (names.size() > shown) text += fmt::format(" и ещё {}", names.size() - shown);
  text += tail;
  text += "\n";
}

}  // namespace

namespace {

Result<FileSnapshot> sweep_once(const stdfs::path& root, const stdfs::path& folder, const std::string& shown,
                                bool clear_odd, SweepReport& report, std::set<std::string>* carry) {
  fs::Fd top = TRY(session::open_kept_folder(root, folder, session::FolderUse::kRead));
  DIR* first = ::fdopendir(top.get());
  if (first == nullptr) return fail(fs::os_error_text(errno));
  top.release();
  struct Level {
    DIR* dir;
    std::string raw;  // its raw path below `folder`, "/" between the names, "" for `folder` itself
    bool closed;      // a folder of another user's that we may not write to
  };
  // One open folder per level of the path being walked, so a deep tree stays off the call stack and
  // every folder is entered from its parent, never by its path.
  std::vector<Level> stack;
  stack.push_back({first, "", false});
  const std::size_t moves_before = report.moves;
  // Moves the entry out of the sandbox and notes it in `into` by its place in the trash, or notes why
  // it stays. `key` is its raw path below the sandbox root, `note` its kind where it is no link or file.
  auto clear = [&](int at, const std::string& raw, const std::string& key, const std::string& note,
                   SweptEntries& into) {
    if (report.moves - moves_before >= kMaxMoves) {
      report.failed[key] = {key, note.empty() ? "слишком много за один раз" : note + ", слишком много за один раз"};
      return;
    }
    ++report.moves;
    auto moved = trash_entry(root, at, raw);
    if (moved) {
      into[key] = {std::move(*moved), note};
      return;
    }
    // What a closed folder of another user's holds (or that folder itself) can leave only with the
    // folder around it: with `carry`, the outermost such folder is carried out after the walk.
    if (carry != nullptr) {
      const Level& level = stack.back();
      std::string closed;
      for (std::size_t i = 1; i < stack.size() && closed.empty(); ++i)
        if (stack[i].closed) closed = stack[i].raw;
      struct stat self;
      if (closed.empty() && fs::stat_at(at, raw, self) && session::closed_foreign_folder(at, raw, self))
        closed = level.raw.empty() ? raw : level.raw + "/" + raw;
      if (!closed.empty()) {
        carry->insert(closed);
        return;
      }
    }
    report.failed[key] = {key, note.empty() ? moved.error() : note + ": " + moved.error()};
  };
  FileSnapshot files;
  while (!stack.empty()) {
    Level& level = stack.back();
    errno = 0;
    struct dirent* entry = ::readdir(level.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        const std::string named = below_root(shown, level.raw);
        report.kept[named] = {named, "папка, которую не удалось прочитать до конца"};
      }
      ::closedir(level.dir);
      stack.pop_back();
      continue;
    }
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    const int at = ::dirfd(level.dir);
    struct stat st;
    if (!fs::stat_at(at, raw, st)) continue;
    // The raw path: two names that would read alike shown lossily, or a backslash and a "/", stay two.
    std::string key = level.raw.empty() ? raw : level.raw + "/" + raw;
    // Written out only for an entry the answer names, not for every file of the walk.
    const auto named = [&] { return below_root(shown, key); };
    if (S_ISLNK(st.st_mode)) {
      clear(at, raw, named(), "", report.links);
    } else if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(at, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A folder of the user's own that a script closed is opened again with the owner's rights back,
      // so nothing below it escapes the sweep.
      if (fd < 0 && (errno == EACCES || errno == EPERM) && session::give_owner_rights_at(at, raw))
        fd = ::openat(at, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) session::restore_owner_rights(fd);
      DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
      if (dir == nullptr) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        if (err == ENOENT) continue;  // gone meanwhile
        // Swapped for a link or a file meanwhile: taken as what it is now.
        if (!fs::stat_at(at, raw, st)) continue;
        if (S_ISLNK(st.st_mode)) {
          clear(at, raw, named(), "", report.links);
        } else if (clear_odd) {
          clear(at, raw, named(), odd_kind(st.st_mode), report.others);
        } else if (S_ISDIR(st.st_mode)) {
          // A folder it cannot look into may hold a link: a script must not run through it.
          report.failed[named()] = {named(), odd_kind(st.st_mode)};
        } else if (!S_ISREG(st.st_mode)) {
          report.kept[named()] = {named(), odd_kind(st.st_mode)};
        }
        continue;
      }
      const bool closed = session::closed_foreign_folder(at, raw, st);
      // Its files cannot be moved one by one: the review lists it whole, and the answer names it.
      const bool within = std::any_of(stack.begin(), stack.end(), [](const Level& l) { return l.closed; });
      if (closed && !within && !clear_odd) report.kept[named()] = {named(), "папка другого пользователя"};
      stack.push_back({dir, key, closed});
    } else if (S_ISREG(st.st_mode)) {
      // A second name may be a file elsewhere: a script writing to this one would change that one,
      // and accepting it would move a file that another name still reaches.
      if (st.st_nlink > 1)
        clear(at, raw, named(), "", report.second_names);
      else
        files.emplace(std::move(key), modified(st));
    } else if (clear_odd) {
      clear(at, raw, named(), odd_kind(st.st_mode), report.others);
    } else {
      report.kept[named()] = {named(), odd_kind(st.st_mode)};
    }
  }
  return files;
}

// Carries the closed folder `rel` (raw names below `folder`) into the trash with the folder around it.
Result<std::string> carry_out(const stdfs::path& root, const stdfs::path& folder, const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string parent_rel = slash == std::string::npos ? "" : rel.substr(0, slash);
  fs::Fd grand;
  std::string parent;
  if (parent_rel.empty()) {
    grand = TRY(session::open_kept_folder(root, folder.parent_path(), session::FolderUse::kRead));
    parent = folder.filename().native();
  } else {
    fs::Fd top = TRY(session::open_kept_folder(root, folder, session::FolderUse::kRead));
    const std::size_t cut = parent_rel.rfind('/');
    parent = cut == std::string::npos ? parent_rel : parent_rel.substr(cut + 1);
    grand = fs::open_dir_beneath(top.get(), cut == std::string::npos ? "" : parent_rel.substr(0, cut), false);
    if (!grand) return fail(fs::os_error_text(errno));
  }
  const stdfs::path moved = TRY(session::carry_to_trash(root, grand.get(), parent, name));
  return moved.lexically_relative(root).native();
}

}  // namespace

Result<FileSnapshot> sweep_sandbox(const stdfs::path& root, const stdfs::path& folder,
                                   const std::string& shown, bool clear_odd, SweepReport& report) {
  if (!clear_odd) return sweep_once(root, folder, shown, false, report, nullptr);
  // The run folder keeps nothing: a closed folder of another user's goes too, carried out with its
  // folder, and the walk is done again over what that moved.
  std::set<std::string> carry;
  auto files = TRY(sweep_once(root, folder, shown, true, report, &carry));
  if (carry.empty()) return files;
  std::string last;
  for (const auto& rel : carry) {
    if (!last.empty() && rel.starts_with(last + "/")) continue;  // went with the folder around it
    last = rel;
    const std::string named = below_root(shown, rel);
    const char* kind = "папка другого пользователя";
    if (auto carried = carry_out(root, folder, rel))
      report.others[named] = {std::move(*carried), kind};
    else
      report.failed[named] = {named, std::string(kind) + ": " + carried.error()};
  }
  return sweep_once(root, folder, shown, true, report, nullptr);
}

Status ensure_sandbox_folder(const stdfs::path& root, const stdfs::path& folder, SweepReport& report) {
  const stdfs::path parent = folder.parent_path();
  fs::Fd dir = TRY(session::open_kept_folder(root, parent, session::FolderUse::kMake));
  const std::string name = folder.filename().native();
  struct stat st;
  if (fs::stat_at(dir.get(), name, st) && !S_ISDIR(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) {
      auto moved = trash_entry(root, dir.get(), name);
      if (!moved) return fail(session::hidden_folder_error(folder, ELOOP));
      report.links[name] = {std::move(*moved), ""};
    } else {
      auto moved = trash_entry(root, dir.get(), name);
      if (!moved) return fail(session::hidden_folder_error(folder, ENOTDIR));
      report.others[name] = {std::move(*moved), odd_kind(st.st_mode)};
    }
  }
  TRY_VOID(session::open_kept_folder(root, folder, session::FolderUse::kMake));
  return {};
}

std::string sweep_text(const SweepReport& report) {
  std::string text;
  add_line(text,
           "убраны в корзину ссылки из песочницы (ссылки в песочнице не принимаются; то, на что они "
           "указывали, не тронуто): ",
           report.links, "");
  add_line(text,
           "убраны в корзину файлы песочницы со вторым именем — жёсткой ссылкой (такой файл не принимается: "
           "через него изменился бы файл в другом месте): ",
           report.second_names, "");
  add_line(text, "убрано в корзину из песочницы то, что программа не может принять как файл: ", report.others,
           "");
  add_line(text, "в песочнице есть то, что нельзя принять как файл: ", report.kept,
           " — оно показано в панели «Файлы на проверке», и отклонение убирает его в корзину");
  add_line(text, "не удалось убрать из песочницы: ", report.failed, "");
  return text;
}

std::vector<std::string> changed_files(const FileSnapshot& before, const FileSnapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [path, time] : after) {
    auto old = before.find(path);
    if (old == before.end() || old->second != time) changed.push_back(path);
  }
  // std::string orders by unsigned bytes, and the map is already in that order of the raw paths.
  return changed;
}

}  // namespace kestrune::tools::python
