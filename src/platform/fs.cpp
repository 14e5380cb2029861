#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "platform/allocator.hpp"
#include "platform/beneath.hpp"
#include "platform/full_disk.hpp"
#include "platform/shown_cut.hpp"
#include "platform/temp_lock.hpp"

namespace kestrune::fs {

namespace {

// What each error means for the user who meets it while the program reads, writes, moves or starts
// something, said in the page's language.
const char* russian_description(int err) {
  switch (err) {
    case EPERM: return "Операция не разрешена";
    case ENOENT: return "Нет такого файла или папки";
    case ESRCH: return "Нет такого процесса";
    case EINTR: return "Операция прервана";
    case EIO: return "Ошибка ввода-вывода";
    case ENXIO: return "Нет такого устройства или адреса";
    case E2BIG: return "Слишком длинный список аргументов";
    case ENOEXEC: return "Файл не является программой, которую можно запустить";
    case EBADF: return "Неверный дескриптор файла";
    case EAGAIN: return "Ресурс временно недоступен";
    case ENOMEM: return "Не хватает памяти";
    case EACCES: return "Доступ запрещён";
    case EBUSY: return "Устройство или ресурс занят";
    case EEXIST: return "Файл уже существует";
    case EXDEV: return "Файл и место назначения на разных дисках";
    case ENODEV: return "Нет такого устройства";
    case ENOTDIR: return "Это не папка";
    case EISDIR: return "Это папка";
    case EINVAL: return "Недопустимый аргумент";
    case ENFILE: return "Слишком много открытых файлов в системе";
    case EMFILE: return "Слишком много открытых файлов";
    case ETXTBSY: return "Файл занят: его выполняет программа";
    case EFBIG: return "Файл слишком большой";
    case ENOSPC: return "На диске нет места";
    case ESPIPE: return "Недопустимое перемещение по файлу";
    case EROFS: return "Диск доступен только для чтения";
    case EMLINK: return "Слишком много ссылок";
    case EPIPE: return "Канал закрыт с другой стороны";
    case ENAMETOOLONG: return "Слишком длинное имя файла";
    case ENOLCK: return "Нет свободных блокировок";
    case ENOSYS: return "Функция не поддерживается системой";
    case ENOTEMPTY: return "Папка не пуста";
    case ELOOP: return "Слишком много уровней символических ссылок";
    case EILSEQ: return "Недопустимая последовательность байтов";
    case EOPNOTSUPP: return "Операция не поддерживается";
    case EADDRINUSE: return "Адрес уже используется";
    case ENETUNREACH: return "Сеть недоступна";
    case ECONNRESET: return "Соединение сброшено другой стороной";
    case ETIMEDOUT: return "Время ожидания истекло";
    case ECONNREFUSED: return "В соединении отказано";
    case EHOSTUNREACH: return "Узел недоступен";
    case ESTALE: return "Файл на сетевом диске больше недоступен";
    case EDQUOT: return "Превышена дисковая квота";
    case ECANCELED: return "Операция отменена";
    default: return nullptr;
  }
}

}  // namespace

// The description in Russian ("На диске нет места (os error 28)"); an error that the table above
// does not know keeps the system's own text.
std::string os_error_text(int err) {
  if (const char* text = russian_description(err)) return fmt::format("{} (os error {})", text, err);
  char buf[256];
  return fmt::format("{} (os error {})", strerror_r(err, buf, sizeof buf), err);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

bool is_no_room(int err) { return err == ENOSPC || err == EDQUOT; }

namespace {

// "в рабочую папку": the place a write went into, as the page names it.
const char* into_text(Place place) {
  switch (place) {
    case Place::kWorkspace: return "в рабочую папку";
    case Place::kProject: return "в папку проекта";
    case Place::kConfig: return "в папку настроек";
    case Place::kMemory: return "в папку памяти";
    case Place::kData: return "в папку данных программы";
  }
  return "в папку";
}

constexpr std::string_view kPlaceLead = ": не удалось записать ";

}  // namespace

namespace {

// Whether the folder `below` of `root` holds any entry, reached with no link followed (a link planted
// there leads to no folder of ours); a folder that cannot be read holds none that the user is told of.
bool holds_entries(const stdfs::path& root, const stdfs::path& below) {
  const Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return false;
  Fd fd = open_dir_beneath(top.get(), below, false);
  if (!fd) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
  if (!dir) return false;
  fd.release();  // the listing owns it now
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return true;
  }
  return false;
}

}  // namespace

std::string write_error_text(int err, const WritePlace& place) {
  if (!is_no_room(err)) return os_error_text(err);
  const char* what_to_do = err == EDQUOT
                               ? "Удалите ненужные файлы на этом диске или попросите администратора увеличить квоту "
                                 "и повторите."
                               : "Освободите место на этом диске и повторите.";
  std::string text = fmt::format("{}{}{} «{}». {}", os_error_text(err), kPlaceLead, into_text(place.place),
                                 display(place.folder), what_to_do);
  if (place.place == Place::kWorkspace) {
    // Rejected and replaced files are kept in the workspace's trash, on this same disk: rejecting
    // frees no room, and the user is told where they are.
    const stdfs::path trash = place.folder / ".kestrune" / "trash";
    if (holds_entries(place.folder, ".kestrune/trash"))
      text += fmt::format(
          " Отклонённые и заменённые файлы не удалены: они лежат в корзине «{}» на этом же диске. "
          "Удалите из неё ненужное, чтобы освободить место.",
          display(trash));
  }
  return text;
}

std::string with_place(std::string text, const WritePlace& place) {
  for (int err : {ENOSPC, EDQUOT}) {
    const std::string system = os_error_text(err);
    const std::size_t at = text.find(system);
    if (at == std::string::npos) continue;
    // Said of a place already (a deeper caller knew it better): kept.
    if (std::string_view(text).substr(at + system.size()).starts_with(kPlaceLead)) return text;
    return text.replace(at, system.size(), write_error_text(err, place));
  }
  return text;
}

Result<std::string> read_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st;
  int bad = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (bad != 0) {
    ::close(fd);
    return fail(os_error_text(bad));
  }
  std::string out;
  // Sized once (a file that grows meanwhile still reads whole): no copy of a large file per doubling.
  out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  platform::populate(out.data(), static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

std::string random_hex16() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

constexpr std::string_view kTempPrefix = ".kestrune-tmp-";
constexpr std::size_t kTempDigits = 16;

}  // namespace

std::string temp_file_name() { return std::string(kTempPrefix) + random_hex16(); }

bool is_temp_file_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits || !name.starts_with(kTempPrefix)) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {
constexpr std::string_view kMemoryTempPrefix = ".kestrune-memory-";
constexpr std::string_view kMemoryTempSuffix = ".tmp";
}  // namespace

std::string memory_temp_name(std::uint64_t n) {
  return fmt::format("{}{:016x}{}", kMemoryTempPrefix, n, kMemoryTempSuffix);
}

bool is_memory_temp_name(std::string_view name) {
  if (name.size() != kMemoryTempPrefix.size() + kTempDigits + kMemoryTempSuffix.size()) return false;
  if (!name.starts_with(kMemoryTempPrefix) || !name.ends_with(kMemoryTempSuffix)) return false;
  for (char c : name.substr(kMemoryTempPrefix.size(), kTempDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t remove_stale_temp_files(const stdfs::path& folder, std::chrono::system_clock::time_point before,
                                    SweepReach reach) {
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return root ? remove_stale_temp_files_in(root.get(), before, reach) : 0;
}

std::size_t remove_stale_temp_files_in(int root, std::chrono::system_clock::time_point before,
                                       SweepReach reach) {
  using namespace std::chrono;
  const auto limit = duration_cast<nanoseconds>(before.time_since_epoch()).count();
  std::size_t removed = 0;
  // Iterative, so a deep tree cannot exhaust the stack; folders are kept by their path below the
  // root rather than by an open descriptor, so a wide one cannot exhaust descriptors. Each is opened
  // again from the root without following a link, so none met on the way is followed either.
  std::vector<stdfs::path> pending{stdfs::path()};
  while (!pending.empty()) {
    stdfs::path rel = std::move(pending.back());
    pending.pop_back();
    Fd fd = open_dir_beneath(root, rel, false);
    if (!fd) continue;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) continue;
    fd.release();
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool is_folder = S_ISDIR(st.st_mode);
      const bool temporary = is_temp_file_name(name) || (reach.also != nullptr && reach.also(name));
      if (temporary && (!is_folder || reach.folders)) {
        if (remove_unheld_temp(::dirfd(dir), e->d_name, limit)) ++removed;
        continue;
      }
      if (reach.below && is_folder) pending.push_back(rel / e->d_name);
    }
    ::closedir(dir);
  }
  return removed;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Status write_file_atomic(const stdfs::path& path, std::string_view bytes, int mode) {
  if (on_full_disk(path)) return fail(os_error_text(ENOSPC));
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder we may write in but not list is still one to write the file in.
  if (dfd < 0 && errno == EACCES) dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(os_error_text(errno));
  Status done = write_file_atomic_at(dfd, path.filename().native(), bytes, mode);
  ::close(dfd);
  return done;
}

Status create_dirs(const stdfs::path& path, int mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error_text(EEXIST));
  }
  stdfs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) TRY_VOID(create_dirs(parent, 0755));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail(os_error_text(errno));
  }
  return {};
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {

// Length of the longest prefix of `s` that could begin a well-formed sequence: the lead byte and
// the continuation bytes that still fit its pattern. At least 1.
std::size_t bad_sequence_length(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t k = 1; k <= need && k < s.size(); ++k) {
    unsigned char cc = static_cast<unsigned char>(s[k]);
    if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80) break;
    ++len;
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  // Each maximal bad subsequence becomes one U+FFFD, as the standard recommends: a character cut
  // short (a name or a text truncated mid-character) shows as one mark, not one per byte.
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    bool took = false;
    for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
      std::string_view piece = s.substr(i, len);
      if (valid_utf8(piece)) {
        out.append(piece);
        i += len;
        took = true;
        break;
      }
    }
    if (!took) {
      out += "\xEF\xBF\xBD";
      i += bad_sequence_length(s.substr(i));
    }
  }
  return out;
}

std::string display(const stdfs::path& path) { return lossy_utf8(path.native()); }

std::string not_utf8_text(const stdfs::path& name) {
  return "файл «" + display(name) + "» не в кодировке UTF-8";
}

std::string owner_name(unsigned uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string foreign_owner_words(unsigned uid) {
  // Only root's leftovers come from a run with sudo; an ordinary user's entry is that user's data.
  if (uid != 0) return "принадлежит другому пользователю (" + owner_name(uid) + ")";
  return "принадлежит другому пользователю (" + owner_name(uid) +
         ") — так бывает, если программу однажды запустили через sudo";
}

namespace {

// How the user is named in a command they type: "$USER" reads best, but names nobody for an account
// without a name (a container's numeric uid), where the number itself does.
std::string user_in_command() {
  const unsigned uid = ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return "\"$USER\"";
  return std::to_string(uid);
}

}  // namespace

// What the give-back command prints of a file of root's that it leaves as it is: it has another name too.
constexpr std::string_view kLeftAsItIs = "%p: у файла есть и другие имена, он оставлен как есть\\n";

bool taken_back_by_owner_only(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != 0 && st.st_uid != ::geteuid();
}

std::string give_back_command(const stdfs::path& path) {
  // Another ordinary user's entry is not taken over: only that user can open it.
  if (taken_back_by_owner_only(path)) return {};
  // Only root's entries below are taken back (-uid 0): a colleague's folder inside is not even entered
  // (what lies in it is theirs), and a colleague's file stays theirs. A link is never followed (find
  // does not, chown -h changes the link itself, and chmod is never run on one), and no other file
  // system below is entered. A file with more names than this one (a hard link) may be a file
  // elsewhere, outside the folder: it is left as it is, and named.
  const std::string user = user_in_command();
  std::string command = "sudo find " + shell_quoted(path.string()) + " -xdev \\( -type d ! -uid 0 ! -user " +
                        user + " -prune -o -uid 0 \\( \\( -type d -o -links 1 \\) -exec chown -h " + user +
                        " {} +";
  // chown gives the owner's bits as they stand: a folder without its x bit (root's 0600 or 0644)
  // stays closed, a file without r or w likewise, so the mode comes back too, for the same entries.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 &&
      ((S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU) ||
       (S_ISREG(st.st_mode) && (st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))))
    command += " \\( -type l -o -exec chmod u+rwX {} + \\)";
  return command + " -o -printf " + shell_quoted(std::string(kLeftAsItIs)) + " \\) \\)";
}

std::string give_back_words(const stdfs::path& path, bool feminine) {
  struct stat st {};
  if (taken_back_by_owner_only(path) && ::lstat(path.c_str(), &st) == 0)
    return "Это данные пользователя " + owner_name(st.st_uid) + ": попросите " +
           (feminine ? "её" : "его") + " владельца открыть вам доступ или скопировать нужное вам к себе";
  return std::string(feminine ? "Верните её" : "Верните его") + " себе командой в терминале: " +
         give_back_command(path);
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void escape_byte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

void escape_bytes(std::string& out, std::string_view bytes) {
  for (const char c : bytes) escape_byte(out, static_cast<unsigned char>(c));
}

// The character that begins at `raw[i]`: its scalar value and length, or a length of 0 when the byte
// there begins no valid UTF-8 sequence.
char32_t char_at(std::string_view raw, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(raw[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t need;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    cp = c & 0x07;
  } else {
    len = 0;
    return 0;
  }
  if (i + need > raw.size()) {
    len = 0;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    const auto cc = static_cast<unsigned char>(raw[i + k]);
    if ((cc & 0xC0) != 0x80) {
      len = 0;
      return 0;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((need == 3 && cp < 0x800) || (need == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    len = 0;
    return 0;
  }
  len = need;
  return cp;
}

// Characters that show as nothing or as part of another: control characters (C0, DEL, C1), which
// would break a line or hide, and the marks that combine with the character before them, and the
// conjoining jamo, through which a name in one Unicode normal form would look like its twin in the
// other.
bool escaped_char(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x300 && c <= 0x36F) || (c >= 0x1100 && c <= 0x11FF) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

// Characters beyond ASCII that hide in a name or pass for another, asked of GLib's Unicode tables:
// - format characters (zero-width space, byte-order mark, soft hyphen, direction marks and overrides,
//   which also turn "a<U+202E>txt.exe" into what reads "aexe.txt"), line and paragraph separators,
//   variation selectors and the blank Hangul fillers;
// - a character that Unicode's composed normal form replaces (the Kelvin sign by K, U+0958 by its
//   two parts), so a name never looks like its twin in that form;
// - one that composes with the character before it (か and U+3099, which the composed form writes が).
bool escaped_beyond_latin1(char32_t c, char32_t before) {
  const auto u = static_cast<gunichar>(c);
  switch (g_unichar_type(u)) {
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      break;
  }
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || c == 0x3164 || c == 0xFFA0) return true;
  gunichar a = 0, b = 0, composed = 0;
  if (g_unichar_decompose(u, &a, &b) && (b == 0 || !g_unichar_compose(a, b, &composed) || composed != u))
    return true;
  return before != 0 && g_unichar_compose(static_cast<gunichar>(before), u, &composed);
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether a name is its own shown form: valid UTF-8 with no character that is escaped anywhere, and no
// white space at its ends. One pass, nothing allocated: most names (Cyrillic ones included) are.
bool own_form(std::string_view name) {
  char32_t first = 0, last = 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    const char32_t c = char_at(name, i, len);
    if (len == 0 || c == '\\' || escaped_char(c) || (c >= 0xA0 && escaped_beyond_latin1(c, last))) return false;
    if (i == 0) first = c;
    last = c;
    i += len;
  }
  return name.empty() || (!is_white(first) && !is_white(last));
}

// One name (no "/" in it) in the shown form, appended to `out`.
void append_shown(std::string& out, std::string_view name) {
  if (own_form(name)) {
    out.append(name);
    return;
  }
  struct Piece {
    std::size_t at, len;  // len 0: a byte that is no part of valid UTF-8
    char32_t c;
  };
  std::vector<Piece> pieces;
  pieces.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    const char32_t c = char_at(name, i, len);
    pieces.push_back({i, len, c});
    i += len == 0 ? 1 : len;
  }
  // The white space at either end: the path rules trim it off a text, and two names that differ only
  // there must look different.
  std::size_t front = 0, back = pieces.size();
  while (front < back && pieces[front].len > 0 && is_white(pieces[front].c)) ++front;
  while (back > front && pieces[back - 1].len > 0 && is_white(pieces[back - 1].c)) --back;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    if (p.len == 0) {
      escape_byte(out, static_cast<unsigned char>(name[p.at]));
    } else if (k < front || k >= back || escaped_char(p.c) ||
               (p.c >= 0xA0 && escaped_beyond_latin1(p.c, k > 0 && pieces[k - 1].len > 0 ? pieces[k - 1].c : 0))) {
      escape_bytes(out, name.substr(p.at, p.len));
    } else if (p.c == '\\') {
      out += "\\\\";
    } else {
      out.append(name.substr(p.at, p.len));
    }
  }
}

// Whether a name is its own shown form, judged without decoding: printable ASCII without a
// backslash, and no space at its ends.
bool plain_ascii_name(std::string_view name) {
  if (name.empty()) return true;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string typed_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = char_at(text, i, len);
    if (len == 0 || c < 0x20 || c == 0x7F) {
      escape_bytes(out, text.substr(i, len == 0 ? 1 : len));
    } else {
      out.append(text.substr(i, len));
    }
    i += len == 0 ? 1 : len;
  }
  return out;
}

namespace {

// The first `most` bytes of `text`, not ending inside a character.
std::string_view cut_between_characters(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string cut_note(std::size_t whole) { return fmt::format("…[обрезано: всего {} байт]", whole); }

}  // namespace

std::string typed_text_cut(std::string_view text) {
  if (text.size() <= kQuotedBytesMax) return typed_text(text);
  return typed_text(cut_between_characters(text, kQuotedBytesMax)) + cut_note(text.size());
}

std::string shown_name_cut(std::string_view raw) {
  if (raw.size() <= kQuotedBytesMax) return shown_name(raw);
  return shown_name(cut_between_characters(raw, kQuotedBytesMax)) + cut_note(raw.size());
}

namespace {

constexpr const char* kNulCause =
    " — в пути нулевой байт (\\x00): система прочла бы путь только до него, поэтому такой путь не "
    "принимается";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string shown_list(const std::vector<std::string>& raw_names) {
  std::string out;
  for (const std::string& raw : raw_names) {
    if (!out.empty()) out += ", ";
    for (char c : shown_name(raw)) {
      if (c == ',')
        out += "\\x2C";
      else
        out += c;
    }
  }
  return out;
}

std::string shown_name(std::string_view raw) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = raw.find('/', start);
    const std::string_view name = raw.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Most names are their own form: no copy of them character by character.
    if (plain_ascii_name(name)) {
      out.append(name);
    } else {
      append_shown(out, name);
    }
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

Result<std::string> raw_of_shown(std::string_view text, std::string_view refusal) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return fail(std::string(refusal) + typed_text_cut(text) + kNulCause);
    if (c != '\\') {
      raw += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      raw += '\\';
      ++i;
      continue;
    }
    if (i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
        hex_digit(text[i + 3]) >= 0) {
      const int byte = hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]);
      // No name on disk holds a NUL byte: the system would end the path there.
      if (byte == 0) return fail(std::string(refusal) + typed_text_cut(text) + kNulCause);
      raw += static_cast<char>(byte);
      i += 3;
      continue;
    }
    // A path typed the Windows way.
    raw += '/';
  }
  return raw;
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

Status refuse_nul(std::string_view text, std::string_view refusal) {
  if (!has_nul(text)) return {};
  return fail(std::string(refusal) + typed_text_cut(text) + kNulCause);
}

}  // namespace kestrune::fs
