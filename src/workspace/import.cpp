#include "workspace/import.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/hidden_folder.hpp"
#include "workspace/paths.hpp"

namespace kestrune::workspace {
namespace {

constexpr const char* kNotAFile = "можно приложить только файл";
constexpr const char* kNoName = "у файла нет имени";
constexpr const char* kTooBig = "Файл больше 64 МБ — приложите его кнопкой со скрепкой";
constexpr const char* kCutShort = "Вставленный файл пришёл не целиком";
constexpr const char* kFallbackName = "clipboard.bin";
constexpr const char* kBadName = "Недопустимое имя файла: ";
// How a refusal of the inbox begins: of another user's (the command only), and in any other bad state
// (the way out the page offers for the hidden folder's entries, which it finds by this form).
constexpr const char* kInboxRefused = "Папка вложений ";
constexpr const char* kInboxFault = "Папка вложений inbox: ";
constexpr std::size_t kCopyBuffer = 8 * 1024;
// A streamed paste is written in pieces of this size: small enough to stay in the processor's
// cache between the socket and the file (written from a buffer of the whole paste, the same bytes
// took several times as long), large enough to keep the writes few.
constexpr std::size_t kPasteBuffer = 64 * 1024;

// The longest prefix of valid UTF-8 `s` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool dropped_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|':
      return true;
    default:
      return false;
  }
}

// The file name of a path as the caller wrote it: its last component (raw bytes), none when that is "..".
// Refusals name it in the one form of a list of names (fs::shown_list), alone or with others.
std::string passed_file_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty() && piece != ".") last = piece;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last == "..") return "";
  return std::string(last);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and gives the system's error, 0 when the close went well.
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

struct InboxFile {
  stdfs::path path;
  std::string name;
  int fd;
};

// Creating with O_EXCL makes the choice safe against a second import racing for the same name: only
// one creation succeeds, the other goes on to the next candidate. O_EXCL also refuses to follow a
// link that sits under a candidate's name.
Result<InboxFile> create_unique(const stdfs::path& inbox, const std::string& safe_name) {
  for (std::uint64_t n = 0;; ++n) {
    std::string name = inbox_candidate(safe_name, n);
    stdfs::path path = inbox / name;
    for (;;) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return InboxFile{path, name, fd};
      if (errno == EINTR) continue;
      if (errno == EEXIST) break;
      return fail(fs::os_error_text(errno));
    }
  }
}

// What stands where a folder belongs, in words; feminine for a link.
const char* entry_words(mode_t mode) {
  if (S_ISLNK(mode)) return "ссылка, которая никуда не ведёт";
  if (S_ISREG(mode)) return "файл";
  if (S_ISFIFO(mode)) return "именованный канал (FIFO)";
  if (S_ISSOCK(mode)) return "сокет";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "файл устройства";
  return "не папка";
}

// Why the workspace's inbox cannot take a file, with its place and the way out; none when it can, or
// is missing and is to be made. A folder of the user's own that is only closed gets its rights back
// here. Looked at without following a link at the inbox itself: a link to a folder is the path rules'
// business, a link to nothing is no folder.
std::optional<std::string> inbox_fault(const stdfs::path& inbox) {
  struct stat st {};
  if (::lstat(inbox.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(inbox.c_str(), &target) == 0) {
      // A link that stays in the workspace is followed as the path rules follow it; one that leads out
      // would put the pasted files elsewhere: said with where it leads, and its way out takes the link
      // itself into the trash.
      std::error_code ec;
      const stdfs::path real = stdfs::canonical(inbox, ec);
      std::error_code root_ec;
      const stdfs::path root = stdfs::canonical(inbox.parent_path(), root_ec);
      if (ec || root_ec || real.lexically_relative(root).empty() ||
          *real.lexically_relative(root).begin() == "..")
        // The path rules' own words first, as a sentence of their own.
        return "Путь" + std::string(kLinkLeaves).substr(std::string_view("путь").size()) + ". " +
               kInboxFault + "«" + fs::shown_name(inbox.native()) +
               "» — ссылка, которая ведёт за рабочую папку, в «" + fs::shown_name(real.native()) +
               "», а программе здесь нужна папка внутри рабочей: в неё она кладёт приложенные и вставленные "
               "файлы. Уберите ссылку в корзину (уйдёт сама ссылка, а не то, на что она указывает) и "
               "повторите.";
      return std::nullopt;
    }
  } else if (S_ISDIR(st.st_mode)) {
    if (::faccessat(AT_FDCWD, inbox.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
    if (errno != EACCES && errno != EPERM) return std::nullopt;
    if (st.st_uid == ::geteuid() && ::chmod(inbox.c_str(), (st.st_mode & 07777) | 0700) == 0)
      return std::nullopt;
    if (st.st_uid != ::geteuid()) {
      // Only the user can take back what another user owns (one run with sudo leaves root's): the
      // command, and the files in it stay where they are.
      return std::string(kInboxRefused) + "«" + fs::display(inbox) + "» " +
             fs::foreign_owner_words(st.st_uid) +
             ". Программа не может положить в неё приложенные и вставленные файлы. " +
             fs::give_back_words(inbox, true) + " — и повторите.";
    }
  }
  const bool feminine = S_ISLNK(st.st_mode);
  // Written as the hidden folder's refusals are, so that the page offers the same way out: the entry
  // goes to the workspace's trash, whole, and the next file makes the folder anew.
  return std::string(kInboxFault) + "«" + fs::shown_name(inbox.native()) + "» — " +
         (S_ISDIR(st.st_mode) ? "папка, закрытая для вас" : entry_words(st.st_mode)) +
         ", а программе здесь нужна папка: в неё она кладёт приложенные и вставленные файлы. Уберите " +
         (feminine || S_ISDIR(st.st_mode) ? "её" : "его") + " в корзину и повторите.";
}

// A failure met in the inbox, said with the inbox's place when the inbox explains it.
template <class T>
Result<T> said_in_inbox(const stdfs::path& inbox, Result<T> done) {
  if (done) return done;
  if (auto problem = inbox_fault(inbox)) return fail(*problem);
  return fail(done.error() + " (папка вложений «" + fs::display(inbox) + "»)");
}

Result<stdfs::path> prepare_inbox(const session::WorkspaceContext& context) {
  const stdfs::path at = context.root / "inbox";
  if (auto problem = inbox_fault(at)) return fail(*problem);
  auto inbox = TRY(check_path_inside(context, "inbox"));
  // Made in the workspace as it stands, never with the workspace on the way: one gone from its place
  // is said, and nothing is made at its old path.
  fs::Fd top(::open(context.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top && (errno == ENOENT || errno == ENOTDIR)) return fail(session::workspace_gone_text(context.root));
  if (top && (::mkdirat(top.get(), "inbox", 0755) == 0 || errno == EEXIST)) return inbox;
  TRY_VOID(said_in_inbox(at, Status(fail(fs::os_error_text(errno)))));
  return inbox;
}

bool write_bytes(int fd, const std::uint8_t* data, std::size_t size) {
  return fs::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
}

// Fills the new inbox file; on any failure the partly written file is removed.
Status fill(InboxFile& file, const std::function<Status(int)>& write_content) {
  Fd out(file.fd);
  auto written = write_content(out.get());
  if (!written) {
    out.close();
    ::unlink(file.path.c_str());
    return written;
  }
  if (int err = out.close()) {
    ::unlink(file.path.c_str());
    return fail(fs::os_error_text(err));
  }
  return {};
}

// A canonical path whose text the tool path rules would reshape (white space at its ends, a backslash,
// which they read as a separator or an escape) would give the page a name for some other file, and one
// that is not valid UTF-8 a name it cannot send back; such files are copied like outside ones.
bool usable_as_tool_path_text(const std::string& path) {
  return fs::valid_utf8(path) && text::trim(path) == path && path.find('\\') == std::string::npos;
}

Result<std::string> import_one(const session::WorkspaceContext& context, const std::string& text) {
  auto canon = TRY(canonical_path(text));
  struct stat st;
  if (::stat(canon.c_str(), &st) != 0) return fail(fs::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  if (usable_as_tool_path_text(canon.native())) {
    if (auto tool = resolve_tool_path(context, canon.native())) return *tool;
  }
  if (!canon.has_filename()) return fail(kNoName);
  int in_fd = ::open(canon.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return fail(fs::os_error_text(errno));
  Fd in(in_fd);
  std::string safe = sanitize_file_name(canon.filename().native());
  auto inbox = TRY(prepare_inbox(context));
  auto file = TRY(said_in_inbox(inbox, create_unique(inbox, safe)));
  TRY_VOID(fill(file, [&](int out) -> Status {
    std::uint8_t buf[kCopyBuffer];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fs::os_error_text(errno));
      }
      if (n == 0) return {};
      if (!write_bytes(out, buf, static_cast<std::size_t>(n))) return fail(fs::os_error_text(errno));
    }
  }));
  return "inbox/" + file.name;
}

// Writes the pieces of `stream` into a new file of the inbox and gives "inbox/" + its name. The file
// is made without a name (O_TMPFILE) and linked in under its unique name once whole, so nobody sees
// a paste half written and a program that ends meanwhile leaves nothing behind. Where the file system
// has no nameless files, the file gets its name at once and is removed on failure.
Result<std::string> save_streamed(const session::WorkspaceContext& context, std::string_view name,
                                  const PastedStream& stream, std::optional<std::uint64_t> expected) {
  std::string safe = sanitize_file_name(name);
  auto inbox = TRY(prepare_inbox(context));
  std::optional<InboxFile> named;
  int fd = ::open(inbox.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return said_in_inbox<std::string>(inbox, fail(fs::os_error_text(errno)));
    named = TRY(said_in_inbox(inbox, create_unique(inbox, safe)));
    fd = named->fd;
  }
  Fd out(fd);
  auto give_up = [&](std::string text) -> Result<std::string> {
    out.close();
    if (named) ::unlink(named->path.c_str());
    return fail(std::move(text));
  };

  auto buffer = std::make_unique<char[]>(kPasteBuffer);
  std::size_t used = 0;
  std::uint64_t count = 0;
  int write_error = 0;
  bool too_big = false;
  auto flush = [&] {
    if (!fs::write_all(out.get(), std::string_view(buffer.get(), used))) {
      write_error = errno != 0 ? errno : EIO;
      return false;
    }
    used = 0;
    return true;
  };
  bool whole = stream.read([&](std::string_view piece) {
    count += piece.size();
    if (count > kMaxPastedBytes) {
      too_big = true;
      return false;
    }
    while (!piece.empty()) {
      std::size_t n = std::min(piece.size(), kPasteBuffer - used);
      std::memcpy(buffer.get() + used, piece.data(), n);
      used += n;
      piece.remove_prefix(n);
      if (used == kPasteBuffer && !flush()) return false;
    }
    return true;
  });
  if (whole && used > 0) whole = flush();
  if (too_big) return give_up(kTooBig);
  if (write_error != 0) return give_up(fs::os_error_text(write_error));
  if (!whole || (expected && count != *expected)) return give_up(kCutShort);

  if (named) {
    if (int err = out.close()) {
      ::unlink(named->path.c_str());
      return fail(fs::os_error_text(err));
    }
    return "inbox/" + named->name;
  }
  // Linking fails when the name is taken, as creating with O_EXCL does: the same unique names.
  const std::string self = fmt::format("/proc/self/fd/{}", out.get());
  for (std::uint64_t n = 0;;) {
    std::string candidate = inbox_candidate(safe, n);
    stdfs::path path = inbox / candidate;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (int err = out.close()) {
        ::unlink(path.c_str());
        return fail(fs::os_error_text(err));
      }
      return "inbox/" + candidate;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return give_up(fs::os_error_text(errno));
    ++n;
  }
}

}  // namespace

std::optional<std::string> inbox_problem(const stdfs::path& inbox) {
  return inbox_fault(inbox);
}

json::Ordered import_result_value(const ImportResult& result) {
  json::Ordered value = json::Ordered::object();
  value["files"] = result.files;
  value["errors"] = result.errors;
  return value;
}

std::string sanitize_file_name(std::string_view name) {
  std::string text = fs::lossy_utf8(name);
  if (std::size_t sep = text.find_last_of("/\\"); sep != std::string::npos) text.erase(0, sep + 1);
  std::u32string kept;
  for (char32_t c : text::decode(text)) {
    if (!dropped_char(c)) kept.push_back(c);
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && text::is_unicode_whitespace(kept[b])) ++b;
  while (e > b && text::is_unicode_whitespace(kept[e - 1])) --e;
  while (b < e && kept[b] == U'.') ++b;
  while (e > b && kept[e - 1] == U'.') --e;
  std::u32string_view safe = std::u32string_view(kept).substr(b, std::min(e - b, kMaxNameChars));
  std::string out(cut_utf8(text::encode(safe), kMaxNameBytes));
  return out.empty() ? kFallbackName : out;
}

std::string inbox_candidate(std::string_view safe_name, std::uint64_t n) {
  std::string_view stem = safe_name, ext;
  if (std::size_t dot = safe_name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = safe_name.substr(0, dot);
    ext = safe_name.substr(dot);
  }
  std::string suffix = n == 0 ? "" : fmt::format("-{}", n);
  std::size_t budget = kMaxNameBytes - suffix.size();
  if (stem.size() + ext.size() > budget) {
    if (ext.size() > budget / 2) ext = cut_utf8(ext, budget / 2);
    stem = cut_utf8(stem, budget - ext.size());
  }
  return fmt::format("{}{}{}", stem, suffix, ext);
}

ImportResult import_files(const session::WorkspaceContext& context, const std::vector<std::string>& paths) {
  ImportResult result;
  std::unordered_set<std::string> seen;
  // The inbox's refusal is the same for every file it refused: said once, with all their names.
  std::optional<std::size_t> inbox_line;
  std::vector<std::string> inbox_names;
  std::string inbox_text;
  for (const auto& text : paths) {
    if (!seen.insert(text).second) continue;
    // Said as given (its beginning, when long), without a name cut from it: the system would end such a
    // path at the NUL.
    if (auto whole = fs::refuse_nul(text, "Недопустимый путь: "); !whole) {
      result.errors.push_back(whole.error());
      continue;
    }
    auto imported = import_one(context, text);
    if (imported) {
      // The page sends it back as an attachment, which the path rules read: in the one name form.
      result.files.push_back(fs::shown_name(*imported));
    } else if (imported.error().starts_with(kInboxRefused) &&
               (!inbox_line || imported.error() == inbox_text)) {
      inbox_names.push_back(passed_file_name(text));
      inbox_text = imported.error();
      if (!inbox_line) {
        inbox_line = result.errors.size();
        result.errors.emplace_back();
      }
      result.errors[*inbox_line] = fs::shown_list(inbox_names) + " — " + inbox_text;
    } else {
      result.errors.push_back(fs::shown_list({passed_file_name(text)}) + " — " + imported.error());
    }
  }
  return result;
}

Result<std::string> save_inbox_bytes(const session::WorkspaceContext& context, std::string_view name,
                                     std::span<const std::uint8_t> bytes) {
  std::string safe = sanitize_file_name(name);
  auto inbox = TRY(prepare_inbox(context));
  auto file = TRY(said_in_inbox(inbox, create_unique(inbox, safe)));
  TRY_VOID(fill(file, [&](int out) -> Status {
    if (!write_bytes(out, bytes.data(), bytes.size())) return fail(fs::os_error_text(errno));
    return {};
  }));
  return "inbox/" + file.name;
}

Result<std::string> import_pasted_bytes(const config::Config& config, std::string_view name,
                                        std::span<const std::uint8_t> bytes,
                                        std::optional<std::uint64_t> whole_size) {
  // A NUL in the name is refused, never dropped: the file would be saved under another name.
  TRY_VOID(fs::refuse_nul(name, kBadName));
  const std::uint64_t size = whole_size.value_or(bytes.size());
  if (size > kMaxPastedBytes || bytes.size() > kMaxPastedBytes) return fail(kTooBig);
  // Only the beginning of a paste that would fit: saving it would lose the rest without a word.
  if (size != bytes.size()) return fail(kCutShort);
  auto context = TRY(session::workspace_from_config(config));
  return fs::shown_name(TRY(save_inbox_bytes(context, name, bytes)));
}

Result<std::string> import_pasted_stream(const config::Config& config, std::string_view name,
                                         const PastedStream& stream,
                                         std::optional<std::uint64_t> whole_size) {
  TRY_VOID(fs::refuse_nul(name, kBadName));
  if ((stream.size && *stream.size > kMaxPastedBytes) || (whole_size && *whole_size > kMaxPastedBytes)) {
    return fail(kTooBig);
  }
  // Only the beginning of a paste that would fit: as with bytes in one piece, never saved.
  if (whole_size && stream.size && *whole_size != *stream.size) return fail(kCutShort);
  auto context = TRY(session::workspace_from_config(config));
  return fs::shown_name(TRY(save_streamed(context, name, stream, whole_size ? whole_size : stream.size)));
}

}  // namespace kestrune::workspace
