// The write and edit tools: a new or changed file goes only into the session's sandbox, at the place
// that mirrors its path; the review moves it to its destination.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "tools/fs/closed.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/read_text.hpp"
#include "tools/fs/support.hpp"
#include "tools/mod/tool.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::fs {
namespace {

constexpr const char* kReplacesNote = " (при приёмке заменит существующий файл)";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<std::string> split_rel(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::string_view name_part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!name_part.empty()) out.emplace_back(name_part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A failure of the system while the prepared copy of `rel` is written into `folder`, said with the
// file and the folder. Want of room stays the system's text: write_prepared says it of the workspace.
std::string write_failure(std::string_view rel, const stdfs::path& folder, int err) {
  if (kestrune::fs::is_no_room(err)) return kestrune::fs::os_error_text(err);
  return fmt::format("Не удалось записать «{}» в песочницу (папка «{}»): {}", shown_name(rel),
                     kestrune::fs::shown_name(folder.native()), kestrune::fs::os_error_text(err));
}

// Puts `bytes` at the sandbox place of `rel`: the out folder and the folders on the way are made and
// entered one by one from the workspace without following a link (a link a script left in the
// sandbox cannot lead the write out of it, and is refused as any link in the hidden folder is), and
// the file is written beside its place and renamed over it, so a failed write leaves the earlier
// prepared copy whole.
Status write_prepared_here(const session::WorkspaceContext& workspace, std::string_view rel,
                           std::string_view bytes) {
  std::vector<std::string> names = split_rel(rel);
  stdfs::path folder = session::sandbox_out_dir(workspace);
  for (std::size_t k = 0; k + 1 < names.size(); ++k) folder /= names[k];
  int opened_err = 0;
  auto opened = session::open_kept_folder(workspace.root, folder, session::FolderUse::kMake, &opened_err);
  if (!opened) {
    // A file where a folder is to be (the session's own folder, or a prepared file where the path
    // needs a folder) is named with what to do, as entering it would say it; a session's out folder
    // the status says cannot be used, in the status's words.
    const int err = opened_err == EEXIST ? ENOTDIR : opened_err;
    std::string text = std::move(opened).error();
    if (text == kestrune::fs::os_error_text(opened_err)) text = write_failure(rel, folder, err);
    return fail(text);
  }
  Fd dir(opened->release());
  const std::string& name = names.back();
  std::string tmp = kestrune::fs::temp_file_name();
  Fd file(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    // A folder of another user's (one run with sudo leaves root's) is named, with what to do.
    if (errno == EACCES || errno == EPERM) return fail(session::hidden_folder_error(folder, errno));
    return fail(write_failure(rel, folder, errno));
  }
  auto abandon = [&](int err) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail(write_failure(rel, folder, err));
  };
  if (!kestrune::fs::write_all(file.get(), bytes)) return abandon(errno);
  if (::fsync(file.get()) != 0) return abandon(errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return abandon(errno);
  return {};
}

// The sandbox lies in the workspace's hidden folder: a full disk is said of the workspace.
Status write_prepared(const session::WorkspaceContext& workspace, std::string_view rel, std::string_view bytes) {
  return kestrune::fs::with_place(write_prepared_here(workspace, rel, bytes),
                                  {kestrune::fs::Place::kWorkspace, workspace.root});
}

// The longest name a folder entry may have on the file systems the program meets.
constexpr std::size_t kLongestName = 255;

// A name of `rel` longer than a file system takes, said with the name and the limit before anything is
// made in the sandbox.
Status refuse_long_name(std::string_view rel) {
  for (const auto& name : split_rel(rel)) {
    if (name.size() <= kLongestName) continue;
    const std::string shown = shown_name(name);
    return fail(fmt::format("Слишком длинное имя файла «{}»{}: в нём {} байт, а файловая система принимает имена не "
                            "длиннее {} байт. Выбери имя короче.",
                            shown, name == rel ? std::string() : " в пути «" + shown_name(rel) + "»", name.size(),
                            kLongestName));
  }
  return {};
}

bool is_folder(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The pseudo-folder, a connected folder itself, or anything that is a folder where the file would go:
// a prepared file there could never be accepted.
bool names_a_folder(const session::WorkspaceContext& workspace, const std::string& rel) {
  if (rel == workspace::kProjectsRoot) return true;
  if (rel.starts_with("@projects/") && rel.find('/', 10) == std::string::npos) return true;
  if (auto dest = workspace::check_path_inside(workspace, rel); dest && is_folder(*dest)) return true;
  // The sandbox's own entry, reached without a link, not where a link planted there leads: a link at
  // the place is replaced by the write, and one on the way refuses it.
  const stdfs::path prepared = session::sandbox_path(workspace, rel);
  kestrune::fs::Fd dir =
      session::kept_folder_fd(workspace.root, prepared.parent_path(), session::FolderUse::kRead);
  struct stat st;
  return dir && kestrune::fs::stat_at(dir.get(), prepared.filename().native(), st) && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> write_body(const session::WorkspaceContext& workspace, const ToolArgs& args) {
  std::string path = TRY(args.one("path")).form();
  std::string rel = TRY(workspace::resolve_tool_path(workspace, path));
  if (rel.empty()) return fail("пустой путь");
  if (rel == workspace::kProjectsRoot)
    return fail("это папка, а не файл: @projects: " + workspace::projects_root_text(workspace.root));
  std::string content = TRY(arg_str(args.plain(), "content"));
  std::string shown = shown_name(rel);
  TRY_VOID(refuse_long_name(rel));
  if (names_a_folder(workspace, rel)) return fail("это папка, а не файл: " + shown);
  TRY_VOID(write_prepared(workspace, rel, content));
  struct stat st;
  bool replaces = ::stat(session::resolve_scoped_path(workspace, rel).c_str(), &st) == 0;
  // A destination the user may not change is said now, with what gives it back, not first at acceptance.
  // The path rules trimmed white space off the path's ends: said, so that writes of "report.txt" and
  // "report.txt " never become one file without a word.
  const std::string trimmed_note =
      workspace::has_white_ends(path)
          ? fmt::format(" (пробельные символы по краям пути отброшены: записан «{}»; чтобы имя начиналось или "
                        "кончалось пробелом, пиши его как \\x20)",
                        shown)
          : std::string();
  return fmt::format(
      "записано {} байт в песочницу: {}{}{}. Файл уже доступен: read видит его, python читает "
      "относительным путём{}",
      content.size(), shown, replaces ? kReplacesNote : "", trimmed_note, acceptance_note(workspace, rel));
}

namespace {

// Non-overlapping, left to right; an empty fragment occurs at every character boundary.
std::size_t count_occurrences(std::string_view text, std::string_view fragment) {
  if (fragment.empty()) return text::scalar_count(text) + 1;
  std::size_t count = 0;
  for (std::size_t at = text.find(fragment); at != std::string_view::npos; at = text.find(fragment, at + fragment.size())) {
    ++count;
  }
  return count;
}

std::string replace_occurrences(std::string_view text, std::string_view fragment, std::string_view replacement) {
  std::string out;
  if (fragment.empty()) {
    // Before every character and at the end.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out += replacement;
      out += text[i];
    }
    out += replacement;
    return out;
  }
  std::size_t from = 0;
  for (std::size_t at = text.find(fragment); at != std::string_view::npos; at = text.find(fragment, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + fragment.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

Result<std::string> edit_body(const session::WorkspaceContext& workspace, const ToolArgs& read) {
  std::string path = TRY(read.one("path")).form();
  std::string rel = TRY(workspace::resolve_tool_path(workspace, path));
  std::string shown = shown_name(rel);
  // The workspace itself, or a folder: edit changes only files, and reading one would answer the
  // system's bare "is a folder".
  if (rel.empty()) return fail("это папка, а не файл: корень рабочей папки — edit меняет только файлы");
  if (rel == workspace::kProjectsRoot)
    return fail("файла нет: @projects: " + workspace::projects_root_text(workspace.root));
  auto found = TRY(resolve_sandbox_first(workspace, rel));
  if (!found) {
    // A folder on the way that the user may not search hides the file as if it were missing.
    if (auto closed = find_closed(workspace, rel, R_OK))
      return fail("Не удалось прочитать «" + shown + "»: " + closed_words(*closed, shown) + ".");
    return fail("файла нет: " + shown);
  }
  if (found->is_dir) return fail("это папка, а не файл: " + shown);
  auto file = open_found(*found);
  if (!found->sandbox && file.fd < 0 && is_denied(file.error)) {
    if (auto closed = closed_entry(found->canonical, shown, R_OK))
      return fail("Не удалось прочитать «" + shown + "»: " + closed_words(*closed, shown) + ".");
  }
  std::string text = TRY(read_named(file, shown));
  // The read tool shows such a file decoded, but edit would write its bytes back changed.
  if (!kestrune::fs::valid_utf8(text)) {
    return fail(kestrune::fs::not_utf8_text(shown) +
                " — edit меняет только текст в UTF-8: перепиши файл целиком через write или измени его через "
                "python");
  }
  const json::Json& args = read.plain();
  std::string old_string = TRY(arg_str(args, "old_string"));
  std::string new_string = TRY(arg_str(args, "new_string"));
  auto flag = args.is_object() ? args.find("replace_all") : args.end();
  bool replace_all = args.is_object() && flag != args.end() && flag->is_boolean() && flag->get<bool>();

  std::size_t count = count_occurrences(text, old_string);
  if (count == 0) return fail("old_string не найден — перечитай файл и скопируй фрагмент точно");
  if (count >= 2 && !replace_all) {
    return fail(fmt::format("old_string встречается {} раз — уточни фрагмент или replace_all", count));
  }
  if (names_a_folder(workspace, rel)) return fail("это папка, а не файл: " + shown);
  TRY_VOID(write_prepared(workspace, rel, replace_occurrences(text, old_string, new_string)));
  return fmt::format("заменено вхождений: {} в {} (копия в песочнице, уже доступна для чтения){}", count,
                     shown, acceptance_note(workspace, rel));
}

Result<std::string> write_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  return write_body(workspace, TRY(read_tool_args("write", args)));
}

Result<std::string> edit_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  return edit_body(workspace, TRY(read_tool_args("edit", args)));
}

Result<std::string> write_execute(const ToolContext& context, const ToolArgs& args) {
  return write_body(context.workspace, args);
}

Result<std::string> edit_execute(const ToolContext& context, const ToolArgs& args) {
  return edit_body(context.workspace, args);
}

}  // namespace kestrune::tools::fs
