#include "tools/memory/memory_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "config/config.hpp"
#include "platform/fs.hpp"
#include "platform/linked_file.hpp"
#include "platform/paths.hpp"
#include "platform/temp_lock.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::memory {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string sha256_hex(std::string_view path_text, bool exists, std::string_view content) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  const guchar sep[2] = {0, static_cast<guchar>(exists ? 1 : 0)};
  g_checksum_update(sum, reinterpret_cast<const guchar*>(path_text.data()),
                    static_cast<gssize>(path_text.size()));
  g_checksum_update(sum, sep, 2);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(content.data()),
                    static_cast<gssize>(content.size()));
  std::string hex = g_checksum_get_string(sum);  // lower-case hexadecimal
  g_checksum_free(sum);
  return hex;
}

// Blank, only the header of its name, or only one of the two bare title lines: the page then shows
// the document as having no notes yet.
bool holds_no_notes(const stdfs::path& path, std::string_view content) {
  std::string t = text::trim(content);
  std::string_view v = t;
  while (v.starts_with(kByteOrderMark)) v.remove_prefix(kByteOrderMark.size());
  t = text::trim(v);
  return t.empty() || t == text::trim(memory_file_header(path)) || t == kWorkspaceTitle || t == kGlobalTitle;
}

Result<std::uint64_t> random_u64() {
  std::uint64_t n = 0;
  for (;;) {
    ssize_t got = ::getrandom(&n, sizeof n, 0);
    if (got == static_cast<ssize_t>(sizeof n)) return n;
    if (got < 0 && errno == EINTR) continue;
    return fail(fs::os_error_text(got < 0 ? errno : EIO));
  }
}

Result<std::string> read_regular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(fs::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(fs::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(fs::os_error_text(EINVAL));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::os_error_text(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// What stands in the way of the memory file at `path` (links followed, as the file is reached): the
// file's folder, the folder above it where that folder is to be made, or the file itself.
struct BadEntry {
  enum Kind {
    kForeign,  // another user's (one run with sudo leaves root's) and not open to us
    kClosed,   // ours, closed to us (a script's chmod)
    kNotKind,  // no folder where the folder belongs, no plain file where the file belongs
    kLoop,     // a link that leads round in a circle
    kDangling, // a link that leads nowhere (a dotfiles folder on a drive not mounted)
  } kind;
  stdfs::path at;
  mode_t mode = 0;  // what stands there (kForeign, kClosed, kNotKind)
  uid_t owner = 0;
  // Where `at` is the memory folder's place (or the folder above it), not the file's.
  bool folder = false;
  // Where `at` is a folder above the memory folder, which the program made nothing in.
  bool above = false;
};

bool refused(int err) {
  return err == EACCES || err == EPERM;
}

// Every status snapshot asks: the rights are looked at first, the owner only where they fall short.
std::optional<BadEntry> bad_entry(const stdfs::path& path) {
  struct stat st {};
  const stdfs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (::stat(folder.c_str(), &st) != 0) {
      if (errno == ELOOP) {
        // A folder above in a circle (the configuration folder linked to itself) is that folder's fault.
        stdfs::path at;
        for (const auto& part : folder.parent_path()) {
          at /= part;
          if (struct stat up{}; ::stat(at.c_str(), &up) != 0)
            return BadEntry{BadEntry::kLoop, errno == ELOOP ? at : folder, 0, 0, true, errno == ELOOP};
        }
        return BadEntry{BadEntry::kLoop, folder, 0, 0, true};
      }
      // Writing through a link that leads nowhere would make folders where it points, or fail bare.
      if (struct stat link {}; errno == ENOENT && ::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        return BadEntry{BadEntry::kDangling, folder, link.st_mode, link.st_uid, true};
      if (errno != ENOENT && !refused(errno)) return std::nullopt;
      // Missing (made at the first save) or behind a closed folder: the nearest folder that is there
      // must let the program in and let it make what is missing.
      stdfs::path at = folder.parent_path();
      while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
        if ((errno != ENOENT && !refused(errno)) || at == at.parent_path()) return std::nullopt;
        at = at.parent_path();
      }
      if (at.empty() || !S_ISDIR(st.st_mode)) return std::nullopt;
      if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || !refused(errno)) return std::nullopt;
      return BadEntry{st.st_uid != ::geteuid() ? BadEntry::kForeign : BadEntry::kClosed, at, st.st_mode,
                      st.st_uid, true, true};
    }
    if (!S_ISDIR(st.st_mode)) return BadEntry{BadEntry::kNotKind, folder, st.st_mode, st.st_uid, true};
    if (::faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0 && refused(errno))
      return BadEntry{st.st_uid != ::geteuid() ? BadEntry::kForeign : BadEntry::kClosed, folder, st.st_mode,
                      st.st_uid, true};
  }
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ELOOP) return BadEntry{BadEntry::kLoop, path};
    // A link to nothing: the notes it led to are elsewhere (a drive not mounted), so nothing is written
    // through it nor over it without a word.
    if (struct stat link {}; errno == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return BadEntry{BadEntry::kDangling, path, link.st_mode, link.st_uid};
    return std::nullopt;  // missing: made at the first save
  }
  if (!S_ISREG(st.st_mode)) return BadEntry{BadEntry::kNotKind, path, st.st_mode, st.st_uid};
  // A file of the user's own is replaced whole by a save, so only reading it needs its rights.
  const bool own = st.st_uid == ::geteuid();
  if (::faccessat(AT_FDCWD, path.c_str(), own ? R_OK : R_OK | W_OK, AT_EACCESS) != 0 && refused(errno))
    return BadEntry{own ? BadEntry::kClosed : BadEntry::kForeign, path, st.st_mode, st.st_uid};
  return std::nullopt;
}

// What stands where a folder or a plain file belongs, in words.
std::string kind_words(mode_t mode) {
  if (S_ISDIR(mode)) return "папка";
  if (S_ISREG(mode)) return "файл";
  if (S_ISFIFO(mode)) return "именованный канал (FIFO)";
  if (S_ISSOCK(mode)) return "сокет";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "файл устройства";
  return "не папка и не файл";
}

// The offers of the memory dialog's ways out, as the page finds them in a text.
constexpr const char* kSetAsideOffer = "кнопкой «Отложить» в окне памяти";
constexpr const char* kRightsOffer = "кнопкой «Вернуть права» в окне памяти";

}  // namespace

std::optional<std::string> foreign_memory_problem(const MemoryFile& file, bool reading,
                                                  kestrune::fs::ProblemWhere* where) {
  if (file.workspace) return std::nullopt;
  auto entry = bad_entry(file.path);
  if (!entry) return std::nullopt;
  const stdfs::path& at = entry->at;
  // The place every text below names first, and the command it gives (set where it gives one).
  kestrune::fs::ProblemWhere ignored;
  kestrune::fs::ProblemWhere& given = where != nullptr ? *where : ignored;
  given = {at, {}};
  const bool folder = entry->folder;
  const std::string place = "«" + fs::display(at) + "»";
  // Only the global memory's own entries are set aside; a project's AGENTS.md is the project's.
  const bool offers = !file.replace_whole;
  if (entry->kind == BadEntry::kForeign && !entry->above) {
    const uid_t owner = entry->owner;
    // Root's folder is mostly left open to reading (0755): the memory then still reads, and only saving
    // fails; the text says which.
    const bool readable =
        ::faccessat(AT_FDCWD, at.c_str(), folder ? R_OK | X_OK : R_OK, AT_EACCESS) == 0 &&
        (!folder || ::faccessat(AT_FDCWD, file.path.c_str(), R_OK, AT_EACCESS) == 0 || errno == ENOENT);
    std::string text =
        (reading && !readable ? kReadFailed : kSaveFailed) + std::string(folder ? "папка «" : "файл «") +
        fs::display(at) + "» " + fs::foreign_owner_words(owner) + ". Программа " +
        (readable
             ? "читает записи, но не может сохранить их в " + std::string(folder ? "ней" : "нём")
             : "не может ни прочитать в " + std::string(folder ? "ней" : "нём") + " записи, ни сохранить их") +
        ". ";
    if (offers) {
      text += std::string("Отложите ") + (folder ? "её" : "его") + " " + kSetAsideOffer + " — " +
              (folder ? "она останется" : "он останется") +
              " рядом под другим именем, а память начнётся с чистого листа.";
      if (fs::taken_back_by_owner_only(at)) return text + " " + fs::give_back_words(at, folder) + ".";
      given.command = fs::give_back_command(at);
      return text.substr(0, text.size() - 1) + ", — или верните " + (folder ? "её" : "его") +
             " себе командой в терминале: " + given.command + ".";
    }
    given.command = fs::give_back_command(at);
    return text + fs::give_back_words(at, folder) + ".";
  }
  const std::string prefix = reading ? kReadFailed : kSaveFailed;
  if (entry->above && entry->kind == BadEntry::kLoop) {
    // The configuration folder (or a folder above the memory's) is a link in a circle: the problem and
    // its way out are that folder's, said as the configuration's own problem says them.
    const auto config = paths::config_dir();
    if (config && (at == *config || config->native().starts_with(at.native() + "/")))
      if (auto problem = config::config_folder_problem(*config / "config.json")) return prefix + *problem;
    return prefix + "папка " + place + ", в которой лежит папка памяти «" +
           fs::display(file.path.parent_path()) +
           "», — ссылка, которая ведёт по кругу. Направьте ссылку на папку или выберите в настройках другую "
           "папку памяти.";
  }
  if (entry->above) {
    // A folder above the memory's that the program did not make (the configuration folder, say): only
    // the user can give it back, and nothing in it is set aside.
    const std::string where = "папка " + place + ", в которой программа хранит папку памяти «" +
                              fs::display(file.path.parent_path()) + "»,";
    const bool readable = ::faccessat(AT_FDCWD, at.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
    const std::string cannot = readable ? "не может сохранить в ней записи"
                                        : "не может ни прочитать в ней записи, ни сохранить их";
    const std::string head = (readable ? kSaveFailed : prefix) + where;
    // The command is given only for the program's own configuration folder: a folder the user chose
    // for the memory may lie in a system folder, which is no one's to take.
    const auto config = paths::config_dir();
    if (!config || *config != at)
      return head + " закрыта для программы, и она " + cannot +
             ". Выберите в настройках другую папку памяти или верните себе доступ к этой папке.";
    if (entry->kind == BadEntry::kForeign) {
      given.command = fs::give_back_command(at);
      return head + " " + fs::foreign_owner_words(entry->owner) + ". Программа " + cannot + ". " +
             fs::give_back_words(at, true) + ".";
    }
    given.command = "chmod u+rwx " + fs::shell_quoted(at.string());
    return head + " закрыта для вас, и программа " + cannot +
           ". Верните себе права на неё командой в терминале: " + given.command + ".";
  }
  const std::string what = folder ? "папка памяти " + place : "файл памяти " + place;
  if (entry->kind == BadEntry::kClosed) {
    given.command = std::string("chmod ") + (folder ? "u+rwx " : "u+rw ") + fs::shell_quoted(at.string());
    return prefix + what + (folder ? " закрыта" : " закрыт") + " для вас: нет прав на " +
           (folder ? "чтение и запись в ней" : "его чтение") + ". Верните себе права " +
           (offers ? std::string(kRightsOffer) + " или " : std::string()) +
           "командой в терминале: " + given.command + " — записи останутся на месте.";
  }
  if (entry->kind == BadEntry::kDangling) {
    std::error_code ec;
    const auto target = stdfs::read_symlink(at, ec);
    std::string text = prefix + what + " — ссылка, которая никуда не ведёт" +
                       (ec ? std::string() : " (она указывает на «" + fs::display(target) + "», а там ничего нет)") +
                       ". Верните на место то, на что она указывает (например, подключите диск)";
    if (offers)
      return text + ", или отложите ссылку " + kSetAsideOffer +
             " — она останется рядом под другим именем, а память начнётся с чистого листа.";
    return text + ", или удалите ссылку и повторите.";
  }
  // No folder or no plain file where one belongs, or a link that leads round in a circle.
  const bool feminine = entry->kind == BadEntry::kLoop || S_ISDIR(entry->mode);
  const std::string found = entry->kind == BadEntry::kLoop
                                ? what + " — ссылка, которая ведёт по кругу"
                                : "на месте " + std::string(folder ? "папки" : "файла") + " памяти " + place +
                                      " лежит " + kind_words(entry->mode) + ", а программе там " +
                                      (folder ? "нужна папка для файла памяти" : "нужен файл с записями");
  std::string text = prefix + found + ". ";
  if (offers) {
    text += std::string("Отложите ") + (feminine ? "её" : "его") + " " + kSetAsideOffer + " — " +
            (feminine ? "она останется" : "он останется") +
            " рядом под другим именем, а память начнётся с чистого листа, — или уберите " +
            (feminine ? "её" : "его") + " сами.";
  } else {
    text += std::string("Уберите ") + (feminine ? "её" : "его") + " и повторите.";
  }
  return text;
}

json::Ordered memory_doc_value(const MemoryDoc& doc) {
  json::Ordered o = json::Ordered::object();
  o["path"] = doc.path;
  o["text"] = doc.text;
  o["revision"] = doc.revision;
  o["empty"] = doc.empty;
  return o;
}

Result<MemoryFile> memory_scope_from_str(const state::MemoryPaths& paths, std::string_view scope) {
  if (scope.empty() || scope == "global") return MemoryFile(paths.global);
  if (scope == "workspace") {
    if (!paths.workspace || !paths.workspace_root) return fail("Рабочая папка не выбрана");
    return MemoryFile(*paths.workspace, *paths.workspace_root);
  }
  // Shown as a path is: a NUL or a byte that is not UTF-8 never reaches the page as it came.
  return fail(fmt::format("Неизвестная память `{}` (global | workspace)", fs::typed_text(scope)));
}

std::string memory_file_header(const stdfs::path& path) {
  const std::string name = path.filename().native();
  if (name == "AGENTS.md") {
    return std::string(kProjectTitle) +
           "\n\nФакты о документах и ссылки на действительно использованные скрипты из рабочей папки "
           "Кеструна. "
           "Временные файлы хранятся вне этого проекта.\n\n";
  }
  if (name == "MEMORY.md") {
    return std::string(kGlobalTitle) + "\n\nЗаписи добавляет агент; править и удалять можно руками.\n\n";
  }
  return std::string(kWorkspaceTitle) + "\n\nФакты о файлах и данных этой рабочей папки.\n\n";
}

MemoryFile project_memory_file(stdfs::path checked) {
  // A link the folder's rules accepted leads inside that folder (a repository's "AGENTS.md ->
  // docs/AGENTS.md"): the file it leads to is the one read and replaced, and the link stays.
  if (auto real = workspace::canonical_path(checked)) checked = std::move(*real);
  MemoryFile file(std::move(checked));
  file.replace_whole = true;
  return file;
}

std::string not_utf8_memory(const stdfs::path& path) {
  return kReadFailed + fs::not_utf8_text(path) +
         ". Откройте его в текстовом редакторе, сохраните в кодировке UTF-8 и загрузите память заново.";
}

Result<MemoryDoc> read_memory_file(const MemoryFile& file) {
  const stdfs::path& path = file.path;
  MemoryDoc doc;
  doc.path = fs::display(path);
  bool exists = true;
  if (file.workspace) {
    // Beneath the configured workspace, as every file of its hidden folder is read: a link planted in
    // the memory's place (or on the way to it) is not followed, and a FIFO is neither opened nor waited on.
    int err = 0;
    auto bytes = session::read_kept(*file.workspace, path, &err);
    if (!bytes && err == ENOENT) {
      exists = false;
    } else if (!bytes && session::is_hidden_refusal(err)) {
      return fail(session::hidden_folder_error(path, err));
    } else if (!bytes) {
      return fail(kReadFailed + bytes.error());
    } else {
      doc.text = std::move(*bytes);
    }
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      // Nothing there, unless a link that leads nowhere stands there (or in the folder's place).
      if (auto bad = foreign_memory_problem(file, true)) return fail(*bad);
      exists = false;
    } else if (fd < 0) {
      const int err = errno;
      if (auto foreign = foreign_memory_problem(file, true)) return fail(*foreign);
      return fail(kReadFailed + fs::display(path) + ": " + fs::os_error_text(err));
    } else {
      // Opened without blocking so that a pipe planted at the memory path cannot hang the caller; only
      // a regular file is read, from the descriptor that was checked.
      auto bytes = read_regular(fd);
      ::close(fd);
      if (!bytes) {
        // A folder, a pipe or a socket where the file belongs: said with its place and the way out.
        if (auto bad = foreign_memory_problem(file, true)) return fail(*bad);
        return fail(kReadFailed + fs::display(path) + ": " + bytes.error());
      }
      doc.text = std::move(*bytes);
    }
  }
  if (!fs::valid_utf8(doc.text)) return fail(not_utf8_memory(path));
  doc.revision = sha256_hex(doc.path, exists, doc.text);
  doc.empty = holds_no_notes(path, doc.text);
  return doc;
}

Result<std::vector<std::string>> memory_file_entries(const MemoryFile& file) {
  // Read as the memory dialog reads it: a memory that cannot be read (a pipe, a link, closed, another
  // user's, a folder, not UTF-8) answers why, never an empty search.
  return state::memory_entries_in(TRY(read_memory_file(file)).text);
}

Result<fs::Fd> open_memory_folder(const MemoryFile& file) {
  const stdfs::path dir = file.path.parent_path().empty() ? stdfs::path(".") : file.path.parent_path();
  if (file.workspace) return session::open_kept_folder(*file.workspace, dir, session::FolderUse::kMake);
  TRY_VOID(fs::create_dirs(dir));
  fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(fs::os_error_text(errno));
  return fd;
}

fs::WritePlace write_place(const MemoryFile& file) {
  if (file.workspace) return {fs::Place::kWorkspace, *file.workspace};
  const stdfs::path folder = file.path.parent_path();
  return {file.replace_whole ? fs::Place::kProject : fs::Place::kMemory, folder};
}

namespace {

Status write_memory_file_here(const MemoryFile& named, std::string_view text) {
  if (named.path.parent_path().empty() || !named.path.has_filename()) return fail("Неверный путь к памяти");
  // A file of the user's own reached through a link they made (the global MEMORY.md linked into their
  // notes) is replaced where the link leads, as it is read there, and the link stays; one whose end
  // cannot take the write is said and nothing is replaced. The workspace's own file never follows one.
  MemoryFile file = named;
  if (!file.workspace) {
    auto target = fs::write_target(named.path);
    if (!target) return fail(kSaveFailed + target.error());
    file.path = target->file;
  }
  const stdfs::path& path = file.path;
  // Made, and in the workspace's hidden folder reached, without following a link; the file is then
  // written and renamed relative to the folder so opened (a link in its place is replaced).
  fs::Fd dfd = TRY(open_memory_folder(file));
  const std::string name = path.filename().native();

  // A replaced file keeps the permissions it had; a new one gets the usual ones for user files.
  mode_t mode = 0666;
  struct stat old;
  const bool there = ::fstatat(dfd.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  bool keep_mode = there && S_ISREG(old.st_mode);
  // In the workspace's hidden folder the judge refuses links and whatever is no plain file with one
  // name: the save refuses it too (with the same text), never renaming over it.
  if (file.workspace && there && (!S_ISREG(old.st_mode) || old.st_nlink > 1))
    return fail(session::hidden_folder_error(
        path, S_ISLNK(old.st_mode) ? ELOOP : S_ISDIR(old.st_mode) ? EISDIR : S_ISREG(old.st_mode) ? EMLINK : fs::kNotPlainFile));
  std::string tmp;
  int fd = -1;
  // Held while written, so that the start-up sweep (of another instance) leaves it alone; one that a
  // sweep took between its creation and the lock is made anew under another name.
  for (;;) {
    tmp = fs::memory_temp_name(TRY(random_u64()));
    fd = ::openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(fs::os_error_text(errno));
    if (fs::hold_temp(fd)) break;
    ::close(fd);
  }
  auto abandon = [&](int err, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlinkat(dfd.get(), tmp.c_str(), 0);
    return fail(fs::os_error_text(err));
  };
  if (keep_mode && ::fchmod(fd, old.st_mode & 07777) != 0) return abandon(errno, true);
  if (!fs::write_all(fd, text)) return abandon(errno, true);
  if (::fsync(fd) != 0) return abandon(errno, true);
  if (::close(fd) != 0) return abandon(errno, false);
  if (::renameat(dfd.get(), tmp.c_str(), dfd.get(), name.c_str()) != 0) return abandon(errno, false);
  // Make the rename itself durable; the new text is already in place either way.
  ::fsync(dfd.get());
  return {};
}

}  // namespace

Status said_write(const MemoryFile& file, Status written) {
  if (!written) {
    // Said whole already (a link whose end cannot take the write, with the link and its end).
    if (written.error().starts_with(kSaveFailed)) return written;
    if (auto foreign = foreign_memory_problem(file, false)) return fail(*foreign);
    // The workspace's hidden folder of another user's (one run with sudo leaves root's, mostly open to
    // reading): said with its place and the command that gives it back, not the bare system text.
    if (file.workspace) {
      if (auto problem = config::hidden_folder_problem(*file.workspace)) return fail(kSaveFailed + *problem);
    }
  }
  return fs::with_place(std::move(written), write_place(file));
}

Status write_memory_file(const MemoryFile& file, std::string_view text) {
  return said_write(file, write_memory_file_here(file, text));
}

MemoryWriteLock& memory_write_lock() {
  static MemoryWriteLock lock;
  return lock;
}

Result<MemoryDoc> write_memory_checked(const MemoryFile& file, std::string_view text,
                                       std::string_view revision, MemoryWriteLock& lock) {
  return lock.run([&]() -> Result<MemoryDoc> {
    MemoryDoc before = TRY(read_memory_file(file));
    if (before.revision != revision) return fail(kChangedSinceRead);
    TRY_VOID(write_memory_file(file, text));
    return read_memory_file(file);
  });
}

Result<std::string> set_aside_not_utf8(const MemoryFile& file, MemoryWriteLock& lock) {
  return lock.run([&]() -> Result<std::string> {
    // The global memory's file or folder that stands in the way is set aside in its own folder, which
    // only that folder's rights let us change; the program makes a new one when it next writes. The name
    // it gets is never looked at again.
    if (auto entry = file.workspace || file.replace_whole ? std::nullopt : bad_entry(file.path)) {
      const stdfs::path at = entry->at;
      if (entry->above) return fail(*foreign_memory_problem(file, true));
      if (entry->kind == BadEntry::kClosed) {
        // Ours and only closed: the rights come back and the notes stay where they are.
        const mode_t wanted = (entry->mode & 07777) | (entry->folder ? 0700 : 0600);
        if (::chmod(at.c_str(), wanted) != 0)
          return fail(std::string(kReadFailed) + "права на «" + fs::display(at) +
                      "» не вернуть: " + fs::os_error_text(errno));
        return "Права на «" + fs::display(at) + "» возвращены; записи памяти снова читаются.";
      }
      const std::string aside =
          at.filename().native() + "-" + std::to_string(timefmt::now_unix_ms()) + ".old";
      if (::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, (at.parent_path() / aside).c_str(), RENAME_NOREPLACE) !=
          0)
        return fail(std::string(kReadFailed) + "«" + fs::display(at) +
                    "» не переименовать: " + fs::os_error_text(errno));
      const bool folder = entry->folder;
      const std::string what =
          entry->kind == BadEntry::kForeign    ? std::string(folder ? "папка" : "файл") + " другого пользователя"
          : entry->kind == BadEntry::kLoop     ? std::string("ссылка, которая ведёт по кругу")
          : entry->kind == BadEntry::kDangling ? std::string("ссылка, которая никуда не ведёт")
                                            : kind_words(entry->mode) + " на месте " +
                                                 (folder ? "папки памяти" : "файла памяти");
      const bool feminine = entry->kind == BadEntry::kForeign
                                ? folder
                                : entry->kind == BadEntry::kLoop || entry->kind == BadEntry::kDangling ||
                                      S_ISDIR(entry->mode);
      return "«" + fs::display(at) + "» (" + what + ") переименован" + (feminine ? "а" : "") + " в «" +
             fs::display(at.parent_path() / aside) + "»; память начата заново.";
    }
    auto doc = read_memory_file(file);
    if (doc) return fail("Память «" + doc->path + "» читается как текст, откладывать её незачем.");
    if (doc.error() != not_utf8_memory(file.path)) return fail(doc.error());
    fs::Fd dir = TRY(open_memory_folder(file));
    const std::string name = file.path.filename().native();
    const std::string aside = name + ".broken-" + std::to_string(timefmt::now_unix_ms());
    if (::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
      return fail(kReadFailed + fs::os_error_text(errno));
    ::fsync(dir.get());
    return "Прежний файл памяти сохранён как «" + fs::display(file.path.parent_path() / aside) +
           "»; память начата заново.";
  });
}

}  // namespace kestrune::tools::memory
