#include "config/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "config/config_places.hpp"
#include "config/folder_check.hpp"
#include "config/provider_presets.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/linked_file.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace kestrune::config {

using json::Cursor;
using json::Json;

const char* rule_word(PermissionRule r) {
  switch (r) {
    case PermissionRule::Allow:
      return "allow";
    case PermissionRule::Ask:
      return "ask";
    case PermissionRule::Deny:
      return "deny";
  }
  return "ask";
}

std::map<std::string, PermissionRule> default_permissions() {
  std::map<std::string, PermissionRule> m;
  for (const char* t : {"list", "read", "glob", "grep", "web_search", "skill", "memory", "write", "edit"}) {
    m[t] = PermissionRule::Allow;
  }
  for (const char* t : {"delete", "python", "browser", "browser_js", "media"}) m[t] = PermissionRule::Ask;
  return m;
}

Config default_config() {
  Config c;
  for (const char* kind : {"ulvo", "openai", "ollama"}) c.providers[kind] = provider_preset(kind);
  c.permissions = default_permissions();
  return c;
}

// ---- reading ----------------------------------------------------------------------------------

namespace {

Status expect_object(const Cursor& c, const char* record) {
  if (!c.value().is_object()) return fail(json::invalid_type(c.value(), fmt::format("struct {}", record)));
  return {};
}

Result<std::optional<std::string>> read_opt_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<PermissionRule> read_rule(const Json& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "allow") return PermissionRule::Allow;
  if (s == "ask") return PermissionRule::Ask;
  if (s == "deny") return PermissionRule::Deny;
  return fail(json::invalid_value(v, "one of `allow`, `ask`, `deny`"));
}

template <class T, class F>
Result<std::map<std::string, T>> read_map(const Cursor& c, F&& read_one) {
  if (!c.value().is_object()) return fail(json::invalid_type(c.value(), "a map"));
  std::map<std::string, T> out;
  for (auto& [k, v] : c.value().items()) out[k] = TRY(read_one(c.child(k)));
  return out;
}

// A value that becomes a path (or a name in one): refused whole when it holds a NUL byte, where the
// system would end it, on load as on save; `field` names it in the text.
Status no_nul(std::string_view value, std::string_view field) {
  return fs::refuse_nul(value, "Недопустимый путь в настройке `" + std::string(field) + "`: ");
}

Result<ProjectFolder> read_project_folder(const Cursor& c) {
  TRY_VOID(expect_object(c, "ProjectFolder"));
  TRY_VOID(json::check_repeated_fields(c, {"id", "path"}));
  const Json& v = c.value();
  if (!v.contains("id")) return fail("missing field `id`");
  if (!v.contains("path")) return fail("missing field `path`");
  ProjectFolder f;
  f.id = TRY(json::read_string(v["id"]));
  f.path = TRY(json::read_string(v["path"]));
  TRY_VOID(no_nul(f.id, "project_folders.id"));
  TRY_VOID(no_nul(f.path, "project_folders.path"));
  return f;
}

}  // namespace

Result<Provider> read_provider(const Cursor& c) {
  TRY_VOID(expect_object(c, "Provider"));
  TRY_VOID(json::check_repeated_fields(c, {"base_url", "api_key", "model", "context_windows"}));
  const Json& v = c.value();
  Provider p;
  if (v.contains("base_url")) p.base_url = TRY(json::read_string(v["base_url"]));
  if (v.contains("api_key")) p.api_key = TRY(json::read_string(v["api_key"]));
  if (v.contains("model")) p.model = TRY(json::read_string(v["model"]));
  if (v.contains("context_windows")) {
    p.context_windows = TRY(read_map<std::uint64_t>(
        c.child("context_windows"), [](const Cursor& e) { return json::read_u64(e.value()); }));
  }
  return p;
}

Result<Profile> read_profile(const Cursor& c) {
  TRY_VOID(expect_object(c, "Profile"));
  TRY_VOID(json::check_repeated_fields(c, {"name", "domain", "about"}));
  const Json& v = c.value();
  Profile p;
  if (v.contains("name")) p.name = TRY(json::read_string(v["name"]));
  if (v.contains("domain")) p.domain = TRY(json::read_string(v["domain"]));
  if (v.contains("about")) p.about = TRY(json::read_string(v["about"]));
  return p;
}

Result<Config> read_config(const Cursor& c) {
  TRY_VOID(expect_object(c, "Config"));
  TRY_VOID(json::check_repeated_fields(
      c, {"workspace", "project_folders", "active_project", "onboarding_complete", "profile",
          "enabled_skills", "active", "providers", "permissions", "max_steps", "memory_dir", "mode",
          "skills_dirs", "python_path", "ulvo_media", "theme"}));
  const Json& v = c.value();
  Config cfg = default_config();
  auto has = [&](const char* k) { return v.contains(k); };
  if (has("workspace")) cfg.workspace = TRY(read_opt_string(v["workspace"]));
  if (has("project_folders")) {
    Cursor list = c.child("project_folders");
    if (!list.value().is_array()) return fail(json::invalid_type(list.value(), "a sequence"));
    cfg.project_folders.clear();
    for (std::size_t i = 0; i < list.value().size(); ++i)
      cfg.project_folders.push_back(TRY(read_project_folder(list.child(i))));
  }
  if (has("active_project")) cfg.active_project = TRY(read_opt_string(v["active_project"]));
  if (has("onboarding_complete")) cfg.onboarding_complete = TRY(json::read_bool(v["onboarding_complete"]));
  if (has("profile")) cfg.profile = TRY(read_profile(c.child("profile")));
  if (has("enabled_skills")) cfg.enabled_skills = TRY(json::read_string_list(v["enabled_skills"]));
  if (has("active")) cfg.active = TRY(json::read_string(v["active"]));
  if (has("providers")) cfg.providers = TRY(read_map<Provider>(c.child("providers"), read_provider));
  if (has("permissions")) {
    cfg.permissions = TRY(read_map<PermissionRule>(c.child("permissions"),
                                                   [](const Cursor& e) { return read_rule(e.value()); }));
  }
  if (has("max_steps")) cfg.max_steps = TRY(json::read_u64(v["max_steps"]));
  if (has("memory_dir")) cfg.memory_dir = TRY(json::read_string(v["memory_dir"]));
  if (has("mode")) cfg.mode = TRY(json::read_string(v["mode"]));
  if (has("skills_dirs")) cfg.skills_dirs = TRY(json::read_string_list(v["skills_dirs"]));
  if (has("python_path")) cfg.python_path = TRY(json::read_string(v["python_path"]));
  if (has("ulvo_media")) cfg.ulvo_media = TRY(json::read_bool(v["ulvo_media"]));
  if (has("theme")) cfg.theme = TRY(json::read_string(v["theme"]));
  if (cfg.workspace) TRY_VOID(no_nul(*cfg.workspace, "workspace"));
  if (cfg.active_project) TRY_VOID(no_nul(*cfg.active_project, "active_project"));
  TRY_VOID(no_nul(cfg.memory_dir, "memory_dir"));
  TRY_VOID(no_nul(cfg.python_path, "python_path"));
  for (const auto& dir : cfg.skills_dirs) TRY_VOID(no_nul(dir, "skills_dirs"));
  for (const auto& name : cfg.enabled_skills) TRY_VOID(no_nul(name, "enabled_skills"));
  return cfg;
}

Result<Config> parse_config_text(std::string_view bytes) {
  // A budget of 128: at most 127 levels nest.
  auto doc = TRY(json::read_json_text(bytes, {.depth_budget = 128}));
  return read_config(Cursor(doc));
}

void migrate_config(Config& c) {
  for (auto& [tool, rule] : default_permissions()) c.permissions.try_emplace(tool, rule);
  if (c.max_steps == 30) c.max_steps = 100;
  for (const char* kind : {"ulvo", "openai", "ollama"}) {
    if (!c.providers.contains(kind)) c.providers[kind] = provider_preset(kind);
  }
  if (c.theme != "dark" && c.theme != "light" && c.theme != "system") c.theme = "system";
  if (auto it = c.providers.find("ulvo"); it != c.providers.end() && text::trim(it->second.model).empty()) {
    it->second.model = kPlatformModel;
  }
}

// ---- the file ---------------------------------------------------------------------------------

namespace {

// A configuration file that was there at start but could not be taken: why, what the user can do, and,
// once the first write has set it aside, the name it was kept under.
struct BrokenFile {
  std::string reason;
  std::string way_out;
  std::string command;  // the command `way_out` gives to type in a terminal, "" for none
  std::filesystem::path aside;
  // Not read at all (closed to us, in a folder closed to us, no plain file there): never set aside nor
  // written over, for it may hold the user's settings; read again once it can be read. A file that was
  // read and did not parse is the only one kept aside at the first write.
  bool unread = false;
};

std::mutex file_mutex;                                     // keeps concurrent writers of config.json apart
std::map<std::filesystem::path, BrokenFile> broken_files;  // files that could not be taken at start

// What one attempt to take the configuration file found.
struct Taken {
  enum Kind { Read, Unparsed, Absent, Unread } kind = Absent;
  Config config;        // Read: the record, migrated
  std::string reason;   // Unparsed, Unread: why it is no configuration, in words
  std::string way_out;  // Unread: what the user does so that it reads
  std::string command;  // Unread: the command `way_out` gives, "" for none
  int err = 0;          // Unread: the system's error of the attempt
};

// The folder on the way to the configuration file at `path` that is a link leading round in a circle
// (the first one the system cannot resolve); none when the way has none.
std::optional<std::filesystem::path> looping_folder(const std::filesystem::path& path) {
  // The first folder on the way that the system cannot reach for links: every one before it resolves.
  std::filesystem::path at;
  for (const auto& part : path.parent_path()) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) continue;
    if (errno != ELOOP) return std::nullopt;
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return at;
    return std::nullopt;
  }
  return std::nullopt;
}

// Why the entry at `path`, which is there but could not be read as a file, is no configuration, and
// what the user does about it, in words.
struct Unreadable {
  std::string reason, way_out, command;
};

Unreadable unreadable_reason(const std::filesystem::path& path, const std::string& read_error) {
  const std::string quoted = fs::shell_quoted(path.string());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {read_error, "", ""};
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    if (struct stat end{}; ::stat(path.c_str(), &end) != 0 && errno == ELOOP)
      return {"это ссылка, которая ведёт по кругу",
              "Направьте её на файл с настройками или удалите командой в терминале: rm " + quoted,
              "rm " + quoted};
    return {"это ссылка, которая никуда не ведёт",
            (ec ? std::string("Верните на место то, куда она ведёт,")
                : "Верните на место то, куда она ведёт («" + fs::display(target) + "»),") +
                " или удалите ссылку командой в терминале: rm " + quoted,
            "rm " + quoted};
  }
  if (S_ISDIR(st.st_mode)) {
    const std::string command = "mv " + quoted + " " + fs::shell_quoted(path.string() + ".old");
    return {"на его месте лежит папка", "Переименуйте эту папку, например командой в терминале: " + command,
            command};
  }
  if (!S_ISREG(st.st_mode))
    return {"на его месте лежит не обычный файл (канал, сокет или устройство)",
            "Удалите его командой в терминале: rm " + quoted, "rm " + quoted};
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
    if (st.st_uid != ::geteuid())
      return {"нет прав на его чтение: он " + fs::foreign_owner_words(st.st_uid),
              fs::give_back_words(path, false), fs::give_back_command(path)};
    return {"нет прав на его чтение", "Верните себе права на него командой в терминале: chmod u+rw " + quoted,
            "chmod u+rw " + quoted};
  }
  return {read_error, "", ""};
}

// Why a file that was read is no configuration, in the program's words around the JSON reader's own
// description (a library's English text, given as it is, for a reader who wants the line and column).
std::string unparsed_reason(const std::string& reader) {
  constexpr std::string_view kNotJson = "Failed to read JSON: ";
  if (std::string_view(reader).starts_with(kNotJson))
    return "в нём ошибка: это не JSON (описание читателя JSON: «" + reader + "»)";
  return "в нём ошибка: значение настройки не того вида (описание читателя JSON: «" + reader + "»)";
}

// Reads and parses the file at `path` once.
Taken take_file(const std::filesystem::path& path) {
  Taken taken;
  auto bytes = fs::read_file(path);
  if (bytes) {
    if (auto parsed = parse_config_text(*bytes)) {
      taken.kind = Taken::Read;
      taken.config = std::move(*parsed);
      migrate_config(taken.config);
    } else {
      taken.kind = Taken::Unparsed;
      taken.reason = unparsed_reason(parsed.error());
    }
    return taken;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Something is there (a folder, a pipe, a dangling link, a file closed to us).
    taken.kind = Taken::Unread;
    taken.err = EACCES;
    auto unreadable = unreadable_reason(path, bytes.error());
    taken.reason = std::move(unreadable.reason);
    taken.way_out = std::move(unreadable.way_out);
    taken.command = std::move(unreadable.command);
  } else if (errno == ELOOP) {
    // A link in a circle on the way (the configuration folder linked to itself): whatever the link is
    // meant to lead to may hold the user's settings, so it is looked at again, never written over.
    taken.kind = Taken::Unread;
    taken.err = ELOOP;
    taken.reason = "на пути к нему ссылка, которая ведёт по кругу";
    if (auto link = looping_folder(path))
      taken.way_out = "Направьте ссылку «" + fs::display(*link) + "» на папку с настройками или удалите её";
  } else if (errno == EACCES) {
    // A folder on the way closed to us (another user's): whatever file it holds is read once the
    // folder is given back.
    taken.kind = Taken::Unread;
    taken.err = EACCES;
    taken.reason = "нет прав на доступ к папке настроек";
    taken.way_out = "Верните себе доступ к папке «" + fs::display(path.parent_path()) + "»";
  }
  return taken;
}

// Records what `taken` found at `path` (under file_mutex): a mark for a file that could not be taken,
// none for one that was taken or is not there.
void note_taken(const std::filesystem::path& path, const Taken& taken) {
  switch (taken.kind) {
    case Taken::Read:
    case Taken::Absent:
      broken_files.erase(path);
      break;
    case Taken::Unparsed:
      broken_files[path] = BrokenFile{taken.reason, "", "", {}, false};
      break;
    case Taken::Unread:
      broken_files[path] = BrokenFile{taken.reason, taken.way_out, taken.command, {}, true};
      break;
  }
}

}  // namespace

Config load_config(const std::filesystem::path& path) {
  Taken taken = take_file(path);
  {
    std::lock_guard lock(file_mutex);
    note_taken(path, taken);
  }
  if (taken.kind == Taken::Read) return std::move(taken.config);
  Config cfg = default_config();
  migrate_config(cfg);
  return cfg;
}

std::string read_again_text(const std::filesystem::path& path) {
  return "Файл настроек «" + fs::display(path) +
         "» снова читается: программа берёт настройки из него, а это изменение не сохранено, чтобы не "
         "записать его поверх них. Повторите изменение, если оно ещё нужно.";
}

bool config_unread(const std::filesystem::path& path) {
  std::lock_guard lock(file_mutex);
  auto it = broken_files.find(path);
  return it != broken_files.end() && it->second.unread;
}

std::optional<Config> reread_config(const std::filesystem::path& path) {
  std::lock_guard lock(file_mutex);
  auto it = broken_files.find(path);
  if (it == broken_files.end() || !it->second.unread) return std::nullopt;
  Taken taken = take_file(path);
  note_taken(path, taken);
  if (taken.kind != Taken::Read) return std::nullopt;
  return std::move(taken.config);
}

std::optional<std::filesystem::path> dangling_folder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  for (std::filesystem::path at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) return std::nullopt;
    if (errno != ENOENT) return std::nullopt;
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return at;
  }
  return std::nullopt;
}

std::optional<std::string> config_folder_problem(const std::filesystem::path& path) {
  return config_folder_problem(path, nullptr);
}

std::optional<std::string> config_folder_problem(const std::filesystem::path& path, fs::ProblemWhere* where) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return std::nullopt;
  // The place each text names first and the command it gives, handed on beside it.
  fs::ProblemWhere ignored;
  fs::ProblemWhere& given = where != nullptr ? *where : ignored;
  // A link on the way that leads round in a circle (one made to itself by mistake): the program reads
  // nothing there and saves nothing, rather than start anew on the defaults and later write them where
  // the settings may be once the link is mended.
  // The link at fault as the texts name it (the configuration folder itself, or a folder it lies in),
  // what it points at (empty when that cannot be read), and the command that removes it.
  const auto link_words = [&](const std::filesystem::path& link, std::filesystem::path& target) {
    std::error_code ec;
    target = std::filesystem::read_symlink(link, ec);
    if (ec) target.clear();
    given = {link, "rm " + fs::shell_quoted(link.string())};
    return link == folder ? "Папка настроек «" + fs::display(folder) + "»"
                          : "Папка «" + fs::display(link) + "», в которой лежит папка настроек «" +
                                fs::display(folder) + "»,";
  };
  std::filesystem::path target;
  if (auto link = looping_folder(path)) {
    return link_words(*link, target) + " — ссылка, которая ведёт по кругу" +
           (target.empty() ? std::string() : " (она указывает на «" + fs::display(target) + "»)") +
           ". Программа не может ни прочитать в ней настройки, ни сохранить их: она открылась с настройками "
           "по "
           "умолчанию и ничего не запишет, пока ссылка не ведёт к папке. Направьте ссылку на папку с "
           "настройками или удалите её командой в терминале: rm " +
           fs::shell_quoted(link->string()) +
           " — тогда программа прочитает настройки заново или создаст папку сама.";
  }
  // A link on the way that leads nowhere (a dotfiles folder on a drive not mounted): the settings it
  // leads to are not lost, only away, so nothing is made where it points nor put in its place.
  if (auto link = dangling_folder(path)) {
    return link_words(*link, target) + " — ссылка, которая никуда не ведёт" +
           (target.empty() ? std::string()
                           : " (она указывает на «" + fs::display(target) + "», а там ничего нет)") +
           ". Программа открылась с настройками по умолчанию и ничего не сохранит, пока ссылка не ведёт к "
           "папке. Верните на место то, на что она указывает (например, подключите диск), и перезапустите "
           "программу, или удалите ссылку командой в терминале: rm " +
           fs::shell_quoted(link->string()) + ".";
  }
  // The nearest folder that is there on the way (the configuration folder itself when it is): links
  // followed, as the program reaches it.
  std::filesystem::path at = folder;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0) {
    if ((errno != ENOENT && errno != EACCES) || at == at.parent_path() || at.parent_path().empty())
      return std::nullopt;
    at = at.parent_path();
  }
  const std::string shown = "«" + fs::display(folder) + "»";
  if (!S_ISDIR(st.st_mode)) {
    given = {folder, {}};
    return "На месте папки настроек " + shown + " лежит " + (S_ISREG(st.st_mode) ? "файл" : "не папка") +
           ", а программе там нужна папка: в ней она хранит настройки. Переименуйте или удалите его и "
           "перезапустите программу.";
  }
  // The folder itself is read and written; a folder above it is entered, and written where the
  // configuration folder is still to be made.
  const int wanted = at == folder ? R_OK | W_OK | X_OK : W_OK | X_OK;
  if (::faccessat(AT_FDCWD, at.c_str(), wanted, AT_EACCESS) == 0) return std::nullopt;
  if (errno != EACCES && errno != EPERM) return std::nullopt;
  const std::string where_words =
      at == folder ? "Папка настроек " + shown
                   : "Папка «" + fs::display(at) + "», в которой лежит папка настроек " + shown + ",";
  // Root's folder is mostly left open to reading (0755): the settings then read, and only saving fails;
  // the text says which.
  const bool reads = at == folder && ::faccessat(AT_FDCWD, at.c_str(), R_OK | X_OK, AT_EACCESS) == 0 &&
                     (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0 || errno == ENOENT);
  const std::string cannot = reads ? "читает настройки, но не может сохранить их"
                                   : "не может ни прочитать в ней настройки, ни сохранить их";
  // Once given back, the settings are read again at the next look (no restart is needed for that).
  const std::string then = reads ? " — и повторите сохранение." : " — и программа прочитает настройки заново.";
  if (st.st_uid != ::geteuid()) {
    given = {at, fs::give_back_command(at)};
    return where_words + " " + fs::foreign_owner_words(st.st_uid) + ". Программа " + cannot + ". " +
           fs::give_back_words(at, true) + then;
  }
  given = {at, "chmod u+rwx " + fs::shell_quoted(at.string())};
  return where_words + " закрыта для вас: программа " + cannot +
         ". Верните себе права командой в терминале: " + given.command + then;
}

namespace {

// The text of a file that could not be taken (under file_mutex).
std::string broken_text(const std::filesystem::path& path, const BrokenFile& broken) {
  std::string text = "Файл настроек «" + fs::display(path) + "» не удалось прочитать: " + broken.reason +
                     ". Программа открылась с настройками по умолчанию.";
  if (broken.unread) {
    text += " Поверх этого файла она ничего не запишет, а настройки возьмёт из него, как только он "
            "прочитается.";
    if (!broken.way_out.empty()) text += " " + broken.way_out + ".";
  } else if (broken.aside.empty()) {
    text += " Прежний файл не тронут: при первом сохранении настроек он останется рядом под именем «" +
            path.filename().string() + ".broken-…», и из него можно будет перенести нужное вручную.";
  } else {
    text += " Прежний файл сохранён рядом как «" + fs::display(broken.aside) +
            "»: из него можно перенести нужное вручную.";
  }
  return text;
}

}  // namespace

std::optional<std::string> config_file_problem(const std::filesystem::path& path) {
  return config_file_problem(path, nullptr);
}

std::optional<std::string> config_file_problem(const std::filesystem::path& path, fs::ProblemWhere* where) {
  std::lock_guard lock(file_mutex);
  auto it = broken_files.find(path);
  if (it == broken_files.end()) return std::nullopt;
  if (where != nullptr) *where = {path, it->second.unread ? it->second.command : std::string()};
  return broken_text(path, it->second);
}

namespace {

json::Ordered provider_ordered(const Provider& p) {
  json::Ordered o = json::Ordered::object();
  o["base_url"] = p.base_url;
  o["api_key"] = p.api_key;
  o["model"] = p.model;
  json::Ordered cw = json::Ordered::object();
  for (auto& [k, v] : p.context_windows) cw[k] = v;
  o["context_windows"] = std::move(cw);
  return o;
}

json::Ordered config_ordered(const Config& c) {
  json::Ordered o = json::Ordered::object();
  o["workspace"] = c.workspace ? json::Ordered(*c.workspace) : json::Ordered(nullptr);
  json::Ordered folders = json::Ordered::array();
  for (auto& f : c.project_folders) {
    json::Ordered e = json::Ordered::object();
    e["id"] = f.id;
    e["path"] = f.path;
    folders.push_back(std::move(e));
  }
  o["project_folders"] = std::move(folders);
  o["active_project"] = c.active_project ? json::Ordered(*c.active_project) : json::Ordered(nullptr);
  o["onboarding_complete"] = c.onboarding_complete;
  json::Ordered profile = json::Ordered::object();
  profile["name"] = c.profile.name;
  profile["domain"] = c.profile.domain;
  profile["about"] = c.profile.about;
  o["profile"] = std::move(profile);
  o["enabled_skills"] = c.enabled_skills;
  o["active"] = c.active;
  json::Ordered providers = json::Ordered::object();
  for (auto& [k, p] : c.providers) providers[k] = provider_ordered(p);
  o["providers"] = std::move(providers);
  json::Ordered perms = json::Ordered::object();
  for (auto& [k, r] : c.permissions) perms[k] = rule_word(r);
  o["permissions"] = std::move(perms);
  o["max_steps"] = c.max_steps;
  o["memory_dir"] = c.memory_dir;
  o["mode"] = c.mode;
  o["skills_dirs"] = c.skills_dirs;
  o["python_path"] = c.python_path;
  o["ulvo_media"] = c.ulvo_media;
  o["theme"] = c.theme;
  return o;
}

// Keeps the file at `path` that was read but did not parse under config.json.broken-<unix ms>: a file
// that reads is copied (0600, as the configuration itself); anything else found there meanwhile is
// renamed whole. The name it was kept under; empty when nothing is there any more.
Result<std::filesystem::path> set_broken_file_aside(const std::filesystem::path& path) {
  auto aside = path;
  aside += fmt::format(".broken-{}", timefmt::now_unix_ms());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::filesystem::path();  // gone meanwhile: nothing to keep
    return fail(fs::os_error_text(errno));
  }
  if (auto bytes = fs::read_file(path)) {
    TRY_VOID(fs::write_file_atomic(aside, *bytes, 0600));
    return aside;
  }
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
    return fail(fs::os_error_text(errno));
  return aside;
}

}  // namespace

std::string render_config(const Config& config) {
  return json::dump_pretty(config_ordered(config));
}

Status write_config_file(const std::filesystem::path& path, const Config& config) {
  for (auto& [kind, p] : config.providers) {
    for (auto& [model, window] : p.context_windows) {
      if (window < 4096 || window > 4000000) {
        return fail("Укажите размер окна от 4096 до 4000000 токенов или оставьте поле пустым.");
      }
    }
  }
  std::lock_guard lock(file_mutex);
  if (auto it = broken_files.find(path); it != broken_files.end() && it->second.unread) {
    // The file that could not be read at start may hold the user's settings (a key, a provider): it is
    // looked at again, and never written over while it cannot be read.
    Taken taken = take_file(path);
    if (taken.kind == Taken::Read) {
      // Readable again: the record this write was made from is the defaults', not the file's. The mark
      // stays, so that the next look at the settings takes the file's record.
      return fail(read_again_text(path));
    }
    note_taken(path, taken);
    if (taken.kind == Taken::Unread) {
      if (auto problem = config_folder_problem(path)) return fail(fs::os_error_text(taken.err) + ": " + *problem);
      return fail(broken_text(path, broken_files[path]));
    }
  }
  // Never through a link that leads nowhere, nor over it: the settings it leads to are away, not gone.
  if (dangling_folder(path) || looping_folder(path)) return fail(*config_folder_problem(path));
  // A full disk is said with the configuration's folder: the settings stay as they were on disk.
  const fs::WritePlace place{fs::Place::kConfig, path.parent_path()};
  // A folder of another user's is said after the system's text with the command that gives it back.
  const auto said = [&](auto done) {
    if (!done) {
      if (auto problem = config_folder_problem(path)) done = fail(done.error() + ": " + *problem);
    }
    return fs::with_place(std::move(done), place);
  };
  // A link the user made at config.json (a dotfiles manager's) is written through, as it is read: the
  // file it leads to is replaced beside itself and the link stays; one whose end cannot take the write is
  // said with its place, and nothing is replaced.
  const fs::WriteTarget target = TRY(fs::write_target(path));
  TRY_VOID(said(fs::create_dirs(path.parent_path(), 0700)));
  if (auto it = broken_files.find(path); it != broken_files.end() && it->second.aside.empty()) {
    // The file that was read but did not parse is kept beside the new one rather than lost; why it was
    // set aside and where it went stay known, for the page to say.
    auto aside = TRY(said(set_broken_file_aside(path)));
    if (aside.empty())
      broken_files.erase(it);
    else
      it->second.aside = std::move(aside);
  }
  TRY_VOID(said(fs::write_file_atomic(target.file, render_config(config), 0600)));
  // The file now holds the saved settings: what was wrong with the old one (kept aside, as it said
  // before) is no longer the configuration's problem.
  broken_files.erase(path);
  return {};
}

std::optional<std::filesystem::path> workspace_dir(const Config& config) {
  if (!config.workspace) return std::nullopt;
  struct stat st;
  if (::stat(config.workspace->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::filesystem::path(*config.workspace);
}

namespace {

// What stands where a folder was expected, in words.
const char* entry_kind(mode_t mode) {
  if (S_ISREG(mode)) return "файл";
  if (S_ISFIFO(mode)) return "именованный канал (FIFO)";
  if (S_ISSOCK(mode)) return "сокет";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "файл устройства";
  return "не папка";
}

// Why a folder cannot be opened, listed or written, in words where the reason is the user's to mend.
std::string access_reason(int err) {
  if (err == EACCES || err == EPERM) return "нет прав на чтение и запись";
  if (err == EROFS) return "диск открыт только для чтения";
  return fs::os_error_text(err);
}

std::string quoted(const std::filesystem::path& path) {
  return "«" + fs::display(path) + "»";
}

}  // namespace

std::optional<std::string> hidden_folder_problem(const std::filesystem::path& workspace) {
  // The workspace is the user's own folder, reached as configured (links followed); what lies in it
  // is looked at without following anything.
  fs::Fd top(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return hidden_folder_problem_at(workspace, top.get(), top ? 0 : errno);
}

std::optional<std::string> hidden_folder_problem_at(const std::filesystem::path& workspace, int top_fd,
                                                    int open_error) {
  const std::filesystem::path hidden = workspace / ".kestrune";
  if (top_fd < 0) {
    return "Рабочая папка " + quoted(workspace) + " недоступна программе: " + access_reason(open_error) +
           ". Разрешите доступ к этой папке или выберите другую рабочую папку.";
  }
  const auto unusable = [&](int err) -> std::string {
    // Another user's (one run with sudo leaves root's): only a command outside the program gives it back.
    struct stat own {};
    if ((err == EACCES || err == EPERM) &&
        ::fstatat(top_fd, ".kestrune", &own, AT_SYMLINK_NOFOLLOW) == 0 && own.st_uid != ::geteuid())
      return "Служебная папка " + quoted(hidden) + " " + fs::foreign_owner_words(own.st_uid) +
             ". В ней хранятся сессии, память и навыки. " + fs::give_back_words(hidden, true) +
             " — или выберите другую рабочую папку.";
    return "Служебная папка " + quoted(hidden) + " недоступна программе: " + access_reason(err) +
           ". В ней хранятся сессии, память и навыки. Разрешите доступ к ней или выберите другую рабочую "
           "папку.";
  };
  struct stat st {};
  if (::fstatat(top_fd, ".kestrune", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return unusable(errno);
    // Made when first needed: the workspace must then take it, or every later step (the set-up, the
    // first session) fails naming a folder that is not there.
    if (::faccessat(top_fd, ".", W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
    const int err = errno;
    return "Программа не может создать служебную папку .kestrune в рабочей папке " + quoted(workspace) +
           ": " +
           (err == EACCES || err == EPERM ? std::string("нет прав на запись в эту папку")
                                          : access_reason(err)) +
           ". В служебной папке хранятся сессии, память и навыки. Разрешите запись в эту папку или выберите "
           "другую рабочую папку.";
  }
  if (S_ISLNK(st.st_mode)) {
    return "Служебная папка " + quoted(hidden) +
           " — символическая ссылка, а программа хранит сессии, память и навыки только в обычной папке. "
           "Выберите другую рабочую папку или замените ссылку .kestrune обычной папкой.";
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::string("На месте служебной папки ") + quoted(hidden) + " лежит " + entry_kind(st.st_mode) +
           ", а программе там нужна папка для сессий, памяти и навыков. Выберите другую рабочую папку или "
           "уберите его — папку программа создаст сама.";
  }
  fs::Fd dir(::openat(top_fd, ".kestrune", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return unusable(errno);
  {
    // Listed once: a folder that opens may still refuse its entries.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir.get()), ::closedir);
    if (!listing) return unusable(errno);
    dir.release();  // the listing owns it now
    errno = 0;
    if (::readdir(listing.get()) == nullptr && errno != 0) return unusable(errno);
  }
  // Entering it and writing in it, as the program does for every session it keeps.
  if (::faccessat(top_fd, ".kestrune", R_OK | W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return unusable(errno);
  }
  return std::nullopt;
}

std::optional<std::string> workspace_problem(const Config& config) {
  auto ws = workspace_dir(config);
  if (!ws) return std::nullopt;
  return hidden_folder_problem(*ws);
}

std::optional<std::string> project_in_hidden_folder(const std::filesystem::path& workspace, const std::string& path) {
  std::error_code ec;
  const auto ws = std::filesystem::canonical(workspace, ec);
  if (ec) return std::nullopt;
  const auto folder = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  auto below = [&](const std::filesystem::path& base) {
    const auto rel = folder.lexically_relative(base);
    return rel.empty() || *rel.begin() == ".." ? std::nullopt : std::optional(rel.begin()->native());
  };
  auto first = below(ws);
  bool inside = first && text::ascii_iequals(*first, ".kestrune");
  if (const auto hidden = std::filesystem::canonical(ws / ".kestrune", ec); !ec) inside = inside || below(hidden);
  if (!inside) return std::nullopt;
  return "Папку «" + path + "» нельзя подключить: это служебная папка .kestrune рабочей папки «" +
         workspace.string() + "» или папка в ней, а там программа хранит историю всех сессий, память и " +
         "песочницы. Выберите другую папку.";
}

namespace {

// validate_folders, where `before` (when given) holds the folders a save leaves as they were.
Status check_folders(const Config& config, const Config* before) {
  auto ws = workspace_dir(config);
  if (!ws) return fail(kNoWorkspaceChosen);
  // A hidden folder the program cannot use would fail every later step (the onboarding, the first
  // session) with no way back to this choice: refused here, where another folder can be chosen.
  if (auto problem = hidden_folder_problem(*ws)) return fail(*problem);
  std::error_code ec;
  auto canon = std::filesystem::canonical(*ws, ec);
  if (ec) return fail(fs::os_error_text(ec));
  std::set<std::filesystem::path> used_paths{canon};
  std::set<std::string> used_ids;
  for (const auto& f : config.project_folders) {
    bool id_ok = !f.id.empty() && !used_ids.contains(f.id);
    for (unsigned char ch : f.id) {
      if (!(std::isalnum(ch) && ch < 0x80) && ch != '-' && ch != '_') id_ok = false;
    }
    if (!id_ok) return fail("Неверный или повторяющийся id папки проекта");
    used_ids.insert(f.id);
    struct stat st;
    const bool seen = ::stat(f.path.c_str(), &st) == 0;
    const int err = seen ? 0 : errno;
    // A folder the save does not change stays as it was connected while its disk is away: the status
    // says it unavailable, and the theme, the model and the other folders are saved meanwhile.
    const bool unchanged = before && std::find(before->project_folders.begin(), before->project_folders.end(),
                                               f) != before->project_folders.end();
    if (unchanged && (!seen || !S_ISDIR(st.st_mode))) continue;
    if (!seen || !S_ISDIR(st.st_mode)) {
      // Every save checks every folder, so a folder gone with its disk would hold up any setting: the
      // answer says what is wrong with it and the two ways on.
      const std::string why = seen                              ? "это не папка"
                              : err == ENOENT || err == ENOTDIR ? "такой папки нет"
                              : err == EACCES ? "нет прав на доступ к ней"
                                              : fs::os_error_text(err);
      return fail("Папка проекта недоступна: " + f.path + " — " + why +
                  ". Верните папку на место (например, подключите диск) или отключите этот проект.");
    }
    auto fc = std::filesystem::canonical(f.path, ec);
    if (ec) return fail(fs::os_error_text(ec));
    if (used_paths.contains(fc)) return fail("Папка уже добавлена: " + f.path);
    if (auto why = project_in_hidden_folder(*ws, f.path)) return fail(*why);
    used_paths.insert(fc);
  }
  if (config.active_project) {
    bool found = false;
    for (const auto& f : config.project_folders) found = found || f.id == *config.active_project;
    if (!found) return fail("Выбранный проект больше не подключён");
  }
  return {};
}

}  // namespace

Status validate_folders(const Config& config) {
  return check_folders(config, nullptr);
}

Status validate_changed_folders(const Config& config, const Config& before) {
  return check_folders(config, &before);
}

json::Json config_value(const Config& config) {
  return json::to_sorted(config_ordered(config));
}

}  // namespace kestrune::config
