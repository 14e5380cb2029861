#include "skills/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "tray/app_log.hpp"

namespace kestrune::skills {
namespace stdfs = std::filesystem;

namespace {

// The home folder whose agent-tool folders are searched: HOME when it is set to valid UTF-8.
std::optional<stdfs::path> skill_home() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || !fs::valid_utf8(home)) return std::nullopt;
  return stdfs::path(home);
}

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// The names in the open folder `dir`, in the order the file system lists them; none when the folder
// cannot be read. A large folder costs only the time to list it: the walk runs on the seeding thread.
std::optional<std::vector<std::string>> folder_names(int dir) {
  int fd = ::dup(dir);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      ok = errno == 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  if (!ok) return std::nullopt;
  return names;
}

// A skill name with its ASCII letters lower-cased and every other byte kept: two names are the same
// skill exactly when these keys are equal (equal keys have equal lengths in bytes).
std::string name_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Whether `bytes`, the first bytes of a file, are UTF-8. With `cut` (the read filled its buffer) a
// character that the end of the buffer cut off is no fault.
bool header_utf8(std::string_view bytes, bool cut) {
  if (cut) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
      const auto c = static_cast<unsigned char>(bytes[n - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead lies further back
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len > back) bytes.remove_suffix(back);
      break;
    }
  }
  return fs::valid_utf8(bytes);
}

struct HeaderRead {
  SkillHeader header;
  int error = 0;     // the read's errno when it failed
  bool utf8 = true;  // only looked at when asked
  bool bom = false;  // the bytes begin with a byte-order mark
};

// The name and description from the first 8 KiB of the open file; one read, never waiting. With
// `look`, also whether those bytes are UTF-8 and begin with a byte-order mark.
HeaderRead read_header(int fd, bool look) {
  HeaderRead r;
  std::string buf(kHeaderBytes, '\0');
  std::size_t got = 0;
  if (fd >= 0) {
    ssize_t n;
    do {
      n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) got = static_cast<std::size_t>(n);
    // A pipe swapped in after the look with nothing in it is no read failure: nothing was there.
    if (n < 0 && errno != EAGAIN) r.error = errno;
  }
  buf.resize(got);
  if (look) {
    r.utf8 = header_utf8(buf, got == kHeaderBytes);
    r.bom = buf.starts_with("\xEF\xBB\xBF");
  }
  r.header = parse_skill_header(buf);
  return r;
}

SkillHeader header_of(int fd) {
  return read_header(fd, false).header;
}

constexpr const char* kSkipped = "файл навыка";

// What the user is told of what the scan passed over. Each text says what lies where and what to do.
std::string at(const stdfs::path& p) {
  // In the shown form, so that two places never read alike.
  return "«" + fs::shown_name(p.native()) + "»";
}

std::string taken_twice_text(const std::string& name, const stdfs::path& file, const stdfs::path& first) {
  return "Навык «" + name + "» из " + at(file) + " не взят: в этой же папке навыков уже есть навык с таким " +
         "именем — " + at(first) + ". Имена навыков не должны повторяться (заглавные и строчные латинские " +
         "буквы не различаются). Дайте этому навыку другое имя в строке «name:» его SKILL.md или удалите " +
         "лишнюю копию.";
}

std::string shadowed_text(const std::string& name, const stdfs::path& file, const stdfs::path& first) {
  return "Навык «" + name + "» из " + at(file) + " не используется: навык с тем же именем из " + at(first) +
         " найден раньше и заменяет его. Если нужен именно этот, дайте ему другое имя в строке «name:» его " +
         "SKILL.md.";
}

std::string unreadable_text(const stdfs::path& file, const std::string& name, int err) {
  // Closed: the command that opens it again, or gives another user's (root's) back.
  std::string todo = " Замените его исправной копией.";
  if (err == EACCES || err == EPERM) {
    struct stat st {};
    todo = ::stat(file.c_str(), &st) == 0 && st.st_uid != ::geteuid()
               ? " " + fs::give_back_words(file, false) + "."
               : " Верните себе права на чтение этого файла командой в терминале: chmod u+r " +
                     fs::shell_quoted(file.string()) + ".";
  }
  return at(file) + " не читается (" + fs::os_error_text(err) + "): навык взят под именем папки «" + name +
         "» без описания, и агент не сможет его загрузить." + todo;
}

std::string not_utf8_text(const stdfs::path& file, const std::string& name) {
  return at(file) + " не в кодировке UTF-8: навык «" + name + "» виден в списке, но агент не сможет его " +
         "загрузить. Откройте файл в текстовом редакторе и сохраните его в кодировке UTF-8.";
}

std::string no_header_text(const stdfs::path& file, const std::string& name, bool bom) {
  if (bom) {
    return at(file) + " начинается с метки порядка байтов (BOM), и его заголовок не прочитан: навык взят " +
           "под именем папки «" + name + "» без описания. Сохраните файл в кодировке UTF-8 без BOM.";
  }
  return "В " + at(file) + " нет заголовка: файл должен начинаться строкой «---», за ней идут строки " +
         "«name: …» и «description: …» и снова «---». Навык взят под именем папки «" + name + "» без " +
         "описания, и агент не узнает, когда его звать. Добавьте заголовок.";
}

std::string not_plain_text(const stdfs::path& file) {
  return at(file) + " — не обычный файл (канал, сокет или устройство), навык из него не читается. " +
         "Замените его обычным файлом SKILL.md.";
}

std::string dangling_text(const stdfs::path& link) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string where =
      target.empty() ? std::string() : " (она указывает на «" + fs::shown_name(target) + "»)";
  return at(link) + " — ссылка, которая никуда не ведёт" + where +
         ", и навыки по ней не ищутся. Верните на " + "место то, на что она указывает, или удалите ссылку.";
}

std::string circle_text(const stdfs::path& link) {
  return at(link) + " — ссылка, которая ведёт по кругу (через другие ссылки на саму себя), и навыки по ней " +
         "не ищутся. Удалите ссылку или направьте её на папку с навыками.";
}

std::string up_text(const stdfs::path& link) {
  return at(link) + " — ссылка на папку выше неё самой: обход по ней шёл бы по кругу, и навыки там не " +
         "ищутся. Удалите ссылку.";
}

std::string closed_text(const stdfs::path& folder, int err) {
  // Another user's (root's, left by one run with sudo) is given back with the command that does it; the
  // user's own is opened again with a chmod.
  struct stat st {};
  const bool foreign = ::stat(folder.c_str(), &st) == 0 && st.st_uid != ::geteuid();
  return "Папка " + at(folder) + " не открывается (" + fs::os_error_text(err) + "), и навыки в ней не " +
         "ищутся. " +
         (foreign ? fs::give_back_words(folder, true)
                  : "Верните себе права на неё командой в терминале: chmod u+rwx " +
                        fs::shell_quoted(folder.string())) +
         ", или уберите её из папки навыков.";
}

// What stands where a folder was expected, in words.
const char* not_folder_words(mode_t mode) {
  if (S_ISREG(mode)) return "файл";
  if (S_ISFIFO(mode)) return "именованный канал (FIFO)";
  if (S_ISSOCK(mode)) return "сокет";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "файл устройства";
  return "не папка";
}

constexpr const char* kOrRemove = " или уберите её из настроек (раздел «Скилы»).";

// A folder the program cannot list and enter (`at`, the skills folder itself or one on its way): another
// user's is given back with the command that does it, the user's own opened with a chmod.
std::string closed_folder_words(const stdfs::path& at, fs::ProblemWhere& where) {
  struct stat st {};
  where.place = at;
  if (::stat(at.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    where.command = fs::give_back_command(at);
    return fs::foreign_owner_words(st.st_uid) + ", и программа не может ни прочитать её, ни войти в неё. " +
           fs::give_back_words(at, true) + "," + kOrRemove;
  }
  where.command = "chmod u+rwx " + fs::shell_quoted(at.string());
  return "закрыта для вас: нет прав на чтение и вход в неё. Верните себе права командой в терминале: " +
         where.command + "," + kOrRemove;
}

}  // namespace

std::optional<std::string> configured_folder_problem(const stdfs::path& entry, fs::ProblemWhere* where) {
  fs::ProblemWhere here;
  here.place = entry;
  const std::string name = "Папка навыков " + at(entry) + " из настроек";
  const std::string left_out = ", и навыки из неё не загружаются.";
  std::optional<std::string> text;
  struct stat lst {};
  struct stat st {};
  if (::lstat(entry.c_str(), &lst) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      text = "Папки навыков " + at(entry) + " из настроек нет на месте, и навыки из неё не загружаются. " +
             "Проверьте путь в настройках (раздел «Скилы») или уберите его оттуда.";
    } else {
      // A folder on the way closed to the program: the nearest one that is there and cannot be entered.
      stdfs::path up = entry.parent_path();
      while (!up.empty() && up != up.parent_path() &&
             ::faccessat(AT_FDCWD, up.c_str(), X_OK, AT_EACCESS) == 0)
        up = up.parent_path();
      if (::stat(up.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          ::faccessat(AT_FDCWD, up.c_str(), X_OK, AT_EACCESS) != 0) {
        const std::string words = closed_folder_words(up, here);
        text = "Папка " + at(up) + ", в которой лежит папка навыков " + at(entry) + " из настроек, " +
               words.substr(0, words.size() - std::string_view(kOrRemove).size()) +
               " или уберите папку навыков " + "из настроек (раздел «Скилы»).";
      } else {
        text = name + " не открывается (" + fs::os_error_text(err) + ")" + left_out +
               " Проверьте путь в настройках (раздел «Скилы») или уберите его оттуда.";
      }
    }
  } else if (::stat(entry.c_str(), &st) != 0) {
    const int err = errno;
    if (S_ISLNK(lst.st_mode) && err == ENOENT) {
      std::error_code ec;
      const auto target = stdfs::read_symlink(entry, ec);
      text = name + " — ссылка, которая никуда не ведёт" +
             (ec ? std::string() : " (она указывает на «" + fs::shown_name(target.native()) + "»)") +
             left_out + " Верните на место то, на что она указывает (например, подключите диск)," + kOrRemove;
    } else if (err == ELOOP) {
      text = name + " — ссылка, которая ведёт по кругу (через другие ссылки на саму себя)" + left_out +
             " Направьте ссылку на папку с навыками" + kOrRemove;
    } else if (err == EACCES || err == EPERM) {
      // A link whose way leads through a folder closed to the program.
      text = name + " — ссылка, путь по которой закрыт для программы (" + fs::os_error_text(err) + ")" +
             left_out + " Проверьте, куда она ведёт," + kOrRemove;
    } else {
      text = name + " не открывается (" + fs::os_error_text(err) + ")" + left_out +
             " Проверьте путь в настройках (раздел «Скилы»)" + kOrRemove;
    }
  } else {
    // A link the user made to a folder is theirs: judged as where it leads, and named there.
    stdfs::path real = entry;
    if (S_ISLNK(lst.st_mode)) {
      std::error_code ec;
      auto canonical = stdfs::canonical(entry, ec);
      if (!ec) real = std::move(canonical);
    }
    if (!S_ISDIR(st.st_mode)) {
      text = name + " — не папка, а " + not_folder_words(st.st_mode) + left_out +
             " Укажите в настройках (раздел «Скилы») папку, в которой лежат навыки.";
    } else if (::faccessat(AT_FDCWD, real.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
      const std::string words = closed_folder_words(real, here);
      text = real == entry
                 ? name + " " + words
                 : "Папка " + at(real) + ", куда ведёт папка навыков " + at(entry) + " из настроек, " + words;
    }
  }
  if (text && where != nullptr) *where = std::move(here);
  return text;
}

namespace {

// Adds to the caller's list, wording only the first entries; none when the caller wants no list.
class Said {
 public:
  explicit Said(PassedOver* out) : out_(out) {}
  bool on() const { return out_ != nullptr; }
  template <class Reason>
  void add(const stdfs::path& path, bool note, Reason&& reason, std::string skill = {}) {
    if (!out_) return;
    ++(note ? out_->notes : out_->faults);
    if (out_->entries.size() < kPassedOverKept) out_->entries.push_back({path, reason(), note, std::move(skill)});
  }

 private:
  PassedOver* out_;
};

bool holds_skill_file(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return same_skill_name(n, "SKILL.md"); });
}

// Walks the search folders one descriptor at a time. The user's own folders (in the home folder, the
// ones the configuration lists) are theirs: a link there is followed. The workspace's skills folder
// lies in its hidden folder, which a prepared workspace may have filled: it is reached beneath the
// configured workspace, no link below it is followed or even looked through, and only a plain SKILL.md
// is read. What is passed over there gets a line in the log.
//
// What the user would miss without a word goes to `said`: whatever keeps a skill file from being taken
// whole, and a link or folder that could not be walked where a skill may lie, that is, in no folder
// that holds a skill file itself or below one (a skill's own files are the skill's business).
class Walk {
 public:
  Walk(std::vector<Skill>& found, const std::optional<stdfs::path>& workspace, PassedOver* passed)
      : found_(found), workspace_(workspace), said_(passed) {}

  void root(const stdfs::path& dir) {
    ++root_;
    hidden_ = workspace_ && session::below_hidden_folder(*workspace_, dir).has_value();
    fs::Fd fd;
    if (hidden_) {
      // Refused there, the folder itself is the skills problem of the status: not said twice.
      fd = session::kept_folder_fd(*workspace_, dir, session::FolderUse::kRead);
      if (!fd && session::is_hidden_refusal(errno)) tray::log_skipped_source("папка навыков", dir, errno);
    } else {
      fd = fs::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (const int err = errno; !fd && err != ENOENT)
        said_.add(dir, false, [&] { return closed_text(dir, err); });
    }
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    chain_.push_back({st.st_dev, st.st_ino});
    folder(fd.get(), dir, 0, false);
    chain_.pop_back();
  }

 private:
  // `inside`: the folder lies below one that holds a skill file.
  void folder(int dir_fd, const stdfs::path& dir, int depth, bool inside) {
    auto names = folder_names(dir_fd);
    if (!names) return;
    const bool here = inside || (said_.on() && holds_skill_file(*names));
    bool closed_said = false;
    for (const auto& name : *names) {
      // An installation being written, or one a crash left: not a skill until it has its own name.
      if (fs::is_temp_file_name(name)) continue;
      // An entry the way out set aside (another user's folder renamed beside itself) is not offered again.
      if (hidden_ && session::is_set_aside_name(name)) continue;
      stdfs::path p = dir / name;
      const bool skill_file = same_skill_name(name, "SKILL.md");
      const bool look = skill_file || !here;  // whether what is wrong with this entry is said
      // The skill a SKILL.md that cannot be taken leaves missing, named as the scan names a skill
      // without a header: the skill tool and skills_list say why it is missing under that name.
      const std::string missing = skill_file ? fs::shown_name(dir.filename().native()) : std::string();
      struct stat st;
      if (::fstatat(dir_fd, name.c_str(), &st, hidden_ ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
        // A broken link, a circle of links, a folder that cannot be searched, or gone meanwhile.
        const int err = errno;
        if (!look || !said_.on()) continue;
        struct stat lst;
        if (err == ENOENT && ::fstatat(dir_fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(lst.st_mode)) {
          said_.add(p, false, [&] { return dangling_text(p); }, missing);
        } else if (err == ELOOP) {
          said_.add(p, false, [&] { return circle_text(p); }, missing);
        } else if ((err == EACCES || err == EPERM) && !closed_said) {
          closed_said = true;
          said_.add(dir, false,
                    [&] { return hidden_ ? session::hidden_folder_error(dir, err) : closed_text(dir, err); });
        }
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        tray::log_skipped_source(kSkipped, p, ELOOP);
        if (look) said_.add(p, false, [&] { return session::hidden_folder_error(p, ELOOP); }, missing);
      } else if (S_ISREG(st.st_mode)) {
        if (skill_file) add(dir_fd, name, p, st);
      } else if (S_ISDIR(st.st_mode) && skill_file) {
        // A folder where the skill's file belongs: no skill, said under the skill's name.
        said_.add(p, false, [&] {
          return hidden_ ? session::hidden_folder_error(p, EISDIR)
                         : at(p) + " — папка, а навыку нужен файл SKILL.md, и навык из неё не читается. "
                                   "Переименуйте эту папку и положите на её место файл SKILL.md.";
        }, missing);
      } else if (S_ISDIR(st.st_mode)) {
        if (depth + 1 < kMaxDepth) enter(dir_fd, name, p, st, depth + 1, here);
      } else if (skill_file) {
        if (hidden_) tray::log_skipped_source(kSkipped, p, fs::kNotPlainFile);
        said_.add(p, false, [&] {
          return hidden_ ? session::hidden_folder_error(p, fs::kNotPlainFile) : not_plain_text(p);
        }, missing);
      }
    }
  }

  void enter(int dir_fd, const std::string& name, const stdfs::path& p, const struct stat& st, int depth,
             bool inside) {
    FolderId id{st.st_dev, st.st_ino};
    // A link back to a folder on the way down would walk in circles.
    if (std::find(chain_.begin(), chain_.end(), id) != chain_.end()) {
      if (!inside) said_.add(p, false, [&] { return up_text(p); });
      return;
    }
    fs::Fd sub(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (hidden_ ? O_NOFOLLOW : 0)));
    if (!sub) {
      const int err = errno;
      if (!inside && err != ENOENT) {
        said_.add(p, false,
                  [&] { return hidden_ ? session::hidden_folder_error(p, err) : closed_text(p, err); });
      }
      return;
    }
    chain_.push_back(id);
    folder(sub.get(), p, depth, inside);
    chain_.pop_back();
  }

  void add(int dir_fd, const std::string& name, const stdfs::path& file, const struct stat& st) {
    Skill s;
    s.dir = file.parent_path();
    s.file = file;
    // Non-blocking, and in the hidden folder only a plain file that is no link and has no second name
    // (which may be a file of the user's elsewhere, whose text would go to every prompt): a file swapped
    // for a pipe after the walk looked at it must not hang the scan.
    fs::Fd fd = hidden_
                    ? fs::open_file_at(dir_fd, name, O_RDONLY, 0600, true)
                    : fs::Fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    const int open_error = fd ? 0 : errno;
    if (hidden_ && !fd) {
      if (session::is_hidden_refusal(open_error)) tray::log_skipped_source(kSkipped, file, open_error);
      if (open_error != ENOENT)
        said_.add(file, false, [&] { return session::hidden_folder_error(file, open_error); },
                  fs::shown_name(file.parent_path().filename().native()));
      return;
    }
    HeaderRead read = read_header(fd.get(), said_.on());
    // A skill named by its folder takes the folder's name in the one shown form, which the skill tool
    // reads back to those bytes: "pdf " and "pdf" stay two names, and so do a name that is not UTF-8
    // and its look-alike with U+FFFD.
    s.name = read.header.name ? *read.header.name : fs::shown_name(s.dir.filename().native());
    s.description = std::move(read.header.description);
    // The first one found wins. The names taken so far are kept as keys, so that a scan of many
    // skills costs one lookup per skill rather than a comparison with every skill found before.
    const auto [first, fresh] = taken_.try_emplace(name_key(s.name), found_.size());
    if (!fresh) {
      const Taken& winner = taken_from_[first->second];
      // The same file reached twice (a folder listed twice, a link to a skill beside it) is no other skill.
      if (winner.dev == st.st_dev && winner.ino == st.st_ino) return;
      const bool same_folder = winner.root == root_;
      const stdfs::path& first_dir = found_[first->second].dir;
      said_.add(file, !same_folder, [&] {
        return same_folder ? taken_twice_text(s.name, file, first_dir)
                           : shadowed_text(s.name, file, first_dir);
      });
      return;
    }
    taken_from_.push_back({root_, st.st_dev, st.st_ino});
    if (said_.on()) {
      const int err = open_error != 0 ? open_error : read.error;
      if (err != 0 && err != ENOENT) {
        said_.add(file, false, [&] { return unreadable_text(file, s.name, err); });
      } else if (!read.utf8) {
        said_.add(file, false, [&] { return not_utf8_text(file, s.name); });
      } else if (err == 0 && !read.header.front_matter) {
        said_.add(file, true, [&] { return no_header_text(file, s.name, read.bom); });
      }
    }
    found_.push_back(std::move(s));
  }

  struct Taken {
    std::size_t root;  // the search folder, by its place in the order
    dev_t dev;         // the skill file, links followed
    ino_t ino;
  };

  std::vector<Skill>& found_;
  const std::optional<stdfs::path>& workspace_;
  Said said_;
  bool hidden_ = false;
  std::size_t root_ = 0;
  std::unordered_map<std::string, std::size_t> taken_;  // name key -> its skill's place in found_
  std::vector<Taken> taken_from_;                       // beside found_
  std::vector<FolderId> chain_;
};

// The value of a "key:" line: trimmed, then stripped of double quotes and then single quotes at
// both ends.
std::string key_value(std::string_view rest) {
  std::string v = text::trim(rest);
  for (char q : {'"', '\''}) {
    std::size_t b = 0, e = v.size();
    while (b < e && v[b] == q) ++b;
    while (e > b && v[e - 1] == q) --e;
    v = v.substr(b, e - b);
  }
  return v;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return lines;
}

}  // namespace

bool folder_exists(const stdfs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_skill_name(std::string_view a, std::string_view b) {
  return text::ascii_iequals(a, b);
}

std::vector<stdfs::path> skill_search_dirs(const std::optional<stdfs::path>& workspace,
                                           const std::vector<std::string>& skills_dirs, PassedOver* passed) {
  std::vector<stdfs::path> candidates;
  if (auto home = skill_home()) {
    for (const char* rel :
         {".agents/skills", ".claude/skills", ".config/opencode/skill", ".config/opencode/skills"}) {
      candidates.push_back(*home / rel);
    }
  }
  std::optional<std::size_t> own;  // where the workspace's own folder is among the candidates
  if (workspace) {
    own = candidates.size();
    candidates.push_back(*workspace / ".kestrune" / "skills");
  }
  const std::size_t configured = candidates.size();  // where the configuration's own entries begin
  for (const auto& entry : skills_dirs) {
    // Blank entries are skipped; any other is used exactly as written, blanks included.
    if (text::trim(entry).empty()) continue;
    candidates.push_back(stdfs::path(entry));
  }
  Said said(passed);
  std::vector<stdfs::path> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The workspace's skills folder counts only when reached without a link (find_skills walks it so).
    bool exists = false;
    if (own == i) {
      exists =
          static_cast<bool>(session::kept_folder_fd(*workspace, candidates[i], session::FolderUse::kRead));
      if (!exists && session::is_hidden_refusal(errno))
        tray::log_skipped_source("папка навыков", candidates[i], errno);
    } else {
      exists = folder_exists(candidates[i]);
      // A folder the user named in the settings that is not there says so; the home folder's ones are
      // only looked for.
      // A folder the settings name in trouble is judged as the status judges it (its place, its way out,
      // the command), and not walked: what could be listed in it would only be a part.
      if (i >= configured) {
        auto problem = session::judge_place(session::Kept::ConfiguredSkillsFolder, candidates[i]);
        if (!problem.usable) {
          exists = false;
          said.add(candidates[i], false, [&] { return problem.problem; });
        }
      }
    }
    if (exists) out.push_back(std::move(candidates[i]));
  }
  return out;
}

std::vector<Skill> find_skills(const std::vector<stdfs::path>& dirs,
                               const std::optional<stdfs::path>& workspace, PassedOver* passed) {
  std::vector<Skill> found;
  Walk walk(found, workspace, passed);
  for (const auto& dir : dirs) walk.root(dir);
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) keys.emplace_back(text::lowercase(found[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Skill> sorted;
  sorted.reserve(found.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(found[i]));
  return sorted;
}

void scan_skills(SkillList& list, const std::vector<stdfs::path>& dirs,
                 const std::optional<stdfs::path>& workspace, PassedOver passed) {
  // The walk runs without the lock; only the finished list is swapped in, what was passed over first,
  // so that a reader who sees the new list sees why a skill is missing from it.
  auto found = find_skills(dirs, workspace, &passed);
  list.passed_over.set(std::move(passed));
  replace_skills(list, std::move(found));
}

void refresh_enabled_skills(SkillList& list, const std::vector<std::string>& enabled) {
  list.list.write([&](std::vector<Skill>& skills) {
    std::erase_if(skills, [&](const Skill& s) {
      return std::none_of(enabled.begin(), enabled.end(),
                          [&](const std::string& e) { return same_skill_name(e, s.name); });
    });
  });
}

void replace_skills(SkillList& list, std::vector<Skill> skills) {
  list.list.set(std::move(skills));
  list.loaded.store(true);
}

SkillHeader read_skill_header(const stdfs::path& file) {
  // Non-blocking: a file swapped for a pipe after the walk looked at it must not hang the scan.
  fs::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  return header_of(fd.get());
}

SkillHeader parse_skill_header(std::string_view bytes) {
  SkillHeader h;
  std::string text = fs::lossy_utf8(bytes);
  auto lines = split_lines(text);
  if (lines.empty() || text::trim(lines[0]) != "---") return h;
  h.front_matter = true;
  bool block = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (text::trim(line) == "---") break;
    if (block) {
      block = false;
      if (line.empty()) continue;
      if (line[0] == ' ' || line[0] == '\t') {
        if (!h.description.empty()) h.description += ' ';
        h.description += text::trim(line);
        block = true;
        continue;
      }
    }
    if (line.starts_with("name:")) {
      h.name = key_value(line.substr(5));
    } else if (line.starts_with("description:")) {
      std::string v = key_value(line.substr(12));
      if (!v.empty() && (v[0] == '>' || v[0] == '|')) {
        h.description.clear();
        block = true;
      } else {
        h.description = std::move(v);
      }
    }
  }
  if (h.name && h.name->empty()) h.name.reset();
  return h;
}

}  // namespace kestrune::skills
