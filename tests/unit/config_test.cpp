/*
 * Exercises the configuration store against a temporary folder. It covers the exact JSON text a
 * Config renders to, private writes and read-back, what loading falls back on, and the checks on
 * the workspace and project folders. Each test starts from default_config() or full_config(), runs
 * it through write_config_file, load_config, reread_config or the folder validators, and compares
 * the result with literal texts or values. Loading and writing share per-path state: a file that
 * did not parse is set aside at the first accepted write, and a file that could not be read at all
 * blocks every write until reread_config takes it or it is gone.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/folder_check.hpp"
#include "platform/time.hpp"
#include "test_support.hpp"

namespace kestrune::config {

// Failures show the record as its file text rather than as raw bytes.
void PrintTo(const Config& c, std::ostream* os) {
  *os << render_config(c);
}

namespace {

using kestrune::testing::mode_of;
using kestrune::testing::names_in;
using kestrune::testing::PermissionsBind;
using kestrune::testing::ScopedEnv;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;
using namespace std::string_literals;

// The exact refusal text for a context window out of range. The range cases below accept 4096 and
// 4000000 and refuse 4095, 4000001, 0 and UINT64_MAX with this text.
constexpr const char* kWindowMessage =
    "Укажите размер окна от 4096 до 4000000 токенов или оставьте поле пустым.";

// The platform preset reads its address from the environment; pin it so the expected texts hold
// whatever address the build was configured with.
class ConfigTest : public ::testing::Test {
 protected:
  // The ulvo base_url in kDefaultFile and kFullFile is exactly this address, so both texts depend
  // on this member being set.
  ScopedEnv platform_{"KESTRUNE_PLATFORM_URL", "https://platform.test/v1"};
  // Every path the tests make lies under this folder, so cases within one test keep apart by using
  // distinct subfolders or file names.
  TempDir tmp_;
};

// The exact bytes that default_config() renders to. The indent is two spaces and top-level keys
// come in a fixed, unsorted order, while permission keys come sorted. Empty maps render as {} and
// empty arrays as []. There is no newline after the closing brace, and the file on disk must match
// this byte for byte.
const char* const kDefaultFile = R"({
  "workspace": null,
  "project_folders": [],
  "active_project": null,
  "onboarding_complete": false,
  "profile": {
    "name": "",
    "domain": "",
    "about": ""
  },
  "enabled_skills": [],
  "active": "ulvo",
  "providers": {
    "ollama": {
      "base_url": "http://localhost:11434/v1",
      "api_key": "",
      "model": "",
      "context_windows": {}
    },
    "openai": {
      "base_url": "",
      "api_key": "",
      "model": "",
      "context_windows": {}
    },
    "ulvo": {
      "base_url": "https://platform.test/v1",
      "api_key": "",
      "model": "qwen3.8-flash-next-ru",
      "context_windows": {}
    }
  },
  "permissions": {
    "browser": "ask",
    "browser_js": "ask",
    "delete": "ask",
    "edit": "allow",
    "glob": "allow",
    "grep": "allow",
    "list": "allow",
    "media": "ask",
    "memory": "allow",
    "python": "ask",
    "read": "allow",
    "skill": "allow",
    "web_search": "allow",
    "write": "allow"
  },
  "max_steps": 100,
  "memory_dir": "",
  "mode": "agent",
  "skills_dirs": [],
  "python_path": "",
  "ulvo_media": false,
  "theme": "system"
})";

// Moves every field away from its default so that a round trip proves each one is written and
// read. The paths are Cyrillic, and the about text holds a quote, a backslash, a tab, a newline
// and byte 0x01, so rendering must escape them. The context windows go in out of key order, so
// rendering must sort them.
Config full_config() {
  Config c = default_config();
  c.workspace = "/home/анна/Кеструн";
  c.project_folders = {{"acme", "/srv/acme"}, {"Docs-2", "/home/анна/Документы"}};
  c.active_project = "Docs-2";
  c.onboarding_complete = true;
  c.profile = {"Анна", "юриспруденция",
               "say \"hi\" C:\\dir\tcol\nline\x01"
               "end"};
  c.enabled_skills = {"pdf", "docx"};
  c.active = "openai";
  // The map already holds this entry from the defaults; only it changes, so the ollama and ulvo
  // entries render exactly as in kDefaultFile.
  auto& openai = c.providers["openai"];
  openai.base_url = "https://api.openai.example/v1";
  openai.api_key = "sk-тест";
  openai.model = "gpt-5";
  // Inserted as gpt-5 then gpt-4.1, but kFullFile lists gpt-4.1 first, because the windows are
  // kept by key in sorted order.
  openai.context_windows = {{"gpt-5", 400000}, {"gpt-4.1", 1047576}};
  // Changes two of the fourteen default rules; the other twelve render unchanged in kFullFile.
  c.permissions["read"] = PermissionRule::Deny;
  c.permissions["python"] = PermissionRule::Allow;
  c.max_steps = 31;
  c.memory_dir = "/home/анна/память";
  c.mode = "chat";
  c.skills_dirs = {"/opt/skills"};
  c.python_path = "/usr/bin/python3";
  c.ulvo_media = true;
  c.theme = "dark";
  return c;
}

const char* const kFullFile = R"({
  "workspace": "/home/анна/Кеструн",
  "project_folders": [
    {
      "id": "acme",
      "path": "/srv/acme"
    },
    {
      "id": "Docs-2",
      "path": "/home/анна/Документы"
    }
  ],
  "active_project": "Docs-2",
  "onboarding_complete": true,
  "profile": {
    "name": "Анна",
    "domain": "юриспруденция",
    "about": "say \"hi\" C:\\dir\tcol\nline\u0001end"
  },
  "enabled_skills": [
    "pdf",
    "docx"
  ],
  "active": "openai",
  "providers": {
    "ollama": {
      "base_url": "http://localhost:11434/v1",
      "api_key": "",
      "model": "",
      "context_windows": {}
    },
    "openai": {
      "base_url": "https://api.openai.example/v1",
      "api_key": "sk-тест",
      "model": "gpt-5",
      "context_windows": {
        "gpt-4.1": 1047576,
        "gpt-5": 400000
      }
    },
    "ulvo": {
      "base_url": "https://platform.test/v1",
      "api_key": "",
      "model": "qwen3.8-flash-next-ru",
      "context_windows": {}
    }
  },
  "permissions": {
    "browser": "ask",
    "browser_js": "ask",
    "delete": "ask",
    "edit": "allow",
    "glob": "allow",
    "grep": "allow",
    "list": "allow",
    "media": "ask",
    "memory": "allow",
    "python": "allow",
    "read": "deny",
    "skill": "allow",
    "web_search": "allow",
    "write": "allow"
  },
  "max_steps": 31,
  "memory_dir": "/home/анна/память",
  "mode": "chat",
  "skills_dirs": [
    "/opt/skills"
  ],
  "python_path": "/usr/bin/python3",
  "ulvo_media": true,
  "theme": "dark"
})";

// Checks the file and render_config against the same constant, which shows that the write adds
// nothing around the rendered text, not even a trailing newline.
TEST_F(ConfigTest, WritesTheDefaultRecordByteForByte) {
  auto path = tmp_ / "config.json";
  // Success is reported by has_value(); on refusal, error() holds the text meant for the user.
  ASSERT_TRUE(write_config_file(path, default_config()).has_value());
  EXPECT_EQ(slurp(path), kDefaultFile);
  EXPECT_EQ(render_config(default_config()), kDefaultFile);
}

// Comparing the loaded record with the original proves that every field, the escaped about text
// included, survives rendering and parsing unchanged.
TEST_F(ConfigTest, WritesAFullRecordByteForByteAndReadsItBack) {
  auto path = tmp_ / "config.json";
  Config c = full_config();
  auto written = write_config_file(path, c);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(slurp(path), kFullFile);
  EXPECT_EQ(load_config(path), c);
}

// Neither folder on the path exists beforehand, so the write has to create them; only the
// innermost folder's mode is checked here.
TEST_F(ConfigTest, FileIsPrivateFolderIsCreatedPrivateAndNoTemporaryFileStays) {
  auto dir = tmp_ / "xdg" / "ru.kestrune.desktop";
  auto path = dir / "config.json";
  ASSERT_TRUE(write_config_file(path, default_config()).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // Only config.json is left, so no temporary or side file stays behind after a successful write.
  EXPECT_EQ(names_in(dir), std::set<std::string>{"config.json"});

  // Replacing a file someone left world-readable makes it private again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // A write over an existing 0644 file still leaves it at 0600, so the mode is set on every write,
  // not only when the file is new.
  ASSERT_TRUE(write_config_file(path, full_config()).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(slurp(path), kFullFile);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"config.json"});
}

// Both bounds are inclusive. A refused window leaves the old file's bytes exactly as they were,
// and no stray file appears in either outcome.
TEST_F(ConfigTest, ContextWindowsOutsideTheRangeAreRefusedBeforeTouchingTheFile) {
  const std::vector<std::pair<std::uint64_t, bool>> cases = {
      {4096, true}, {4000000, true}, {4095, false}, {4000001, false}, {0, false}, {UINT64_MAX, false},
  };
  auto path = tmp_ / "config.json";
  const std::string old_text = "{\"theme\": \"light\"}";
  for (const auto& [window, ok] : cases) {
    // The file is reset before each case, so a refused case can show the file was not touched,
    // whatever an earlier accepted case wrote.
    spit(path, old_text);
    Config c = default_config();
    // Window a is valid at 8192, so only b decides the outcome. As the last key in its object, b
    // renders with no trailing comma, for example `"b": 4096` followed by a newline.
    c.providers["ollama"].context_windows = {{"a", 8192}, {"b", window}};
    auto r = write_config_file(path, c);
    EXPECT_EQ(r.has_value(), ok) << window;
    if (ok) {
      EXPECT_NE(slurp(path).find("\"b\": " + std::to_string(window) + "\n"), std::string::npos) << window;
    } else {
      EXPECT_EQ(r.error(), kWindowMessage) << window;
      EXPECT_EQ(slurp(path), old_text) << window;
    }
    // Checked after refusals as well, so a refused write must not leave a temporary file in the
    // folder either.
    EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{"config.json"}) << window;
  }
}

// A window of 1 is refused before any folder is made, so validation comes before the parent
// folders of the path are created.
TEST_F(ConfigTest, RefusedWindowCreatesNoFolder) {
  auto path = tmp_ / "new" / "config.json";
  Config c = default_config();
  c.providers["openai"].context_windows = {{"m", 1}};
  auto r = write_config_file(path, c);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "new"));
}

// Each text makes load_config fall back to defaults without touching the folder. The first
// accepted write then copies the old bytes to config.json.broken-<milliseconds> at 0600 before
// writing the defaults. A refused write before it sets nothing aside, and later writes set nothing
// more aside.
TEST_F(ConfigTest, UnparsableFileIsSetAsideBeforeTheFirstWriteOverIt) {
  const std::vector<std::string> broken = {
      "", "{", "\xEF\xBB\xBF{}", "{\"max_steps\": -1}", "{\"theme\": \"dark\"} {}", "\x00\x01\xFF"s,
  };
  // The captured digits are the stamp, later compared with the clock readings taken around the
  // write.
  const std::regex aside_name(R"(config\.json\.broken-(\d+))");
  int n = 0;
  for (const auto& text : broken) {
    auto dir = tmp_ / ("case" + std::to_string(n++));
    std::filesystem::create_directory(dir);
    auto path = dir / "config.json";
    spit(path, text);

    // Loading only reads: the folder still holds just config.json, with no aside copy made yet.
    Config loaded = load_config(path);
    EXPECT_EQ(loaded, default_config());
    EXPECT_EQ(names_in(dir), std::set<std::string>{"config.json"}) << "loading touched the folder";

    // A write that is refused does not count as the first write.
    Config bad = loaded;
    // This window is refused, so this write must not count as the first one and must not set the
    // old file aside.
    bad.providers["ulvo"].context_windows = {{"x", 10}};
    ASSERT_FALSE(write_config_file(path, bad).has_value());
    EXPECT_EQ(names_in(dir), std::set<std::string>{"config.json"});

    // Milliseconds since the Unix epoch. The stamp in the aside name must fall between these two
    // readings, so it is taken while this write runs.
    std::uint64_t before = timefmt::now_unix_ms();
    ASSERT_TRUE(write_config_file(path, loaded).has_value());
    std::uint64_t after = timefmt::now_unix_ms();

    auto names = names_in(dir);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    ASSERT_TRUE(names.contains("config.json"));
    names.erase("config.json");
    const std::string aside = *names.begin();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(aside, m, aside_name)) << aside;
    std::uint64_t stamp = std::stoull(m[1].str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // The aside copy keeps the original bytes, the NUL and 0xFF case included, and is as private
    // as the configuration file.
    EXPECT_EQ(slurp(dir / aside), text);
    EXPECT_EQ(mode_of(dir / aside), 0600u);
    EXPECT_EQ(slurp(path), kDefaultFile);

    // Only the first write sets the old file aside.
    ASSERT_TRUE(write_config_file(path, loaded).has_value());
    // Two names stay after a second accepted write, so the old file is set aside only once per
    // broken file.
    EXPECT_EQ(names_in(dir).size(), 2u);
  }
}

// A file that was read but does not parse is said (why, and that the program runs on the defaults),
// kept whole at the first write under config.json.broken-<ms>, and then said with the name it was kept
// under; the save itself goes through.
TEST_F(ConfigTest, AFileThatDoesNotParseIsSaidAndKeptWhole) {
  // A file that holds a JSON error counts as read, unlike the unreadable cases further on. Writes
  // therefore go through at once, and the problem text gives the parser's own description inside
  // the head.
  auto dir = tmp_ / "unparsed";
  std::filesystem::create_directory(dir);
  auto path = dir / "config.json";
  spit(path, "{\"workspace\": ");
  EXPECT_EQ(load_config(path), default_config());
  const std::string head =
      "Файл настроек «" + path.string() + "» не удалось прочитать: в нём ошибка: это не JSON (описание читателя "
      "JSON: «Failed to read JSON: ";
  auto before = config_file_problem(path);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->starts_with(head)) << *before;
  EXPECT_NE(before->find("Программа открылась с настройками по умолчанию. Прежний файл не тронут: при первом "
                         "сохранении настроек он останется рядом под именем «config.json.broken-…»"),
            std::string::npos)
      << *before;
  // False here because the file was read; only files that could not be opened or read at all count
  // as unread and block writes.
  EXPECT_FALSE(config_unread(path));
  // This accepted write is the first one, so it both writes the defaults and keeps the unparsable
  // bytes beside the file.
  ASSERT_TRUE(write_config_file(path, default_config()).has_value());
  EXPECT_EQ(slurp(path), kDefaultFile);
  auto names = names_in(dir);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  names.erase("config.json");
  const auto aside = dir / *names.begin();
  EXPECT_EQ(slurp(aside), "{\"workspace\": ");
  // Saved over, the file is the saved settings: the old parse error is no longer said.
  EXPECT_FALSE(config_file_problem(path).has_value()) << *config_file_problem(path);
}

// What stood at the configuration's place at start and could not be read at all (a folder, a FIFO, a
// link to nothing, a file closed to its owner) may hold the user's settings: it is said (why, where,
// what to do), no write goes over it or moves it while it cannot be read, and once the user has mended
// it the file's own record is taken, or, where the user removed it, the write goes through.
TEST_F(ConfigTest, WhatCouldNotBeReadIsNeverWrittenOverAndIsReadAgain) {
  // Each case builds one kind of unreadable entry at the path, names the reason and the advice the
  // problem text must hold, and then mends it as a user would.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& at)> make;
    std::string reason;
    std::string way_out;  // what the text tells the user to do
    // What the user then does; whether the file's record is then there to be taken.
    std::function<void(const std::filesystem::path& at)> mend;
    // True where mending makes the original record readable at the path. Then reread_config must
    // return it, and a write based on the defaults must be refused.
    bool record_after = false;
    // Set where the case depends on permission bits stopping the owner; if PermissionsBind reports
    // the bits do not bind here, the case is reported as failed and skipped.
    bool needs_binding_bits = false;
  };
  // This record differs from the defaults in theme and in one API key, so a successful reread can
  // be told apart from the defaults.
  const std::string valid = "{\"theme\": \"dark\", \"providers\": {\"openai\": {\"api_key\": \"sk-user\"}}}";
  const std::vector<Case> cases = {
      {"a folder",
       [](const auto& at) {
         std::filesystem::create_directories(at);
         // The folder holds a file, so it is not empty and renaming it away keeps the user's
         // contents.
         spit(at / "inside", "kept");
       },
       "на его месте лежит папка", "Переименуйте эту папку, например командой в терминале: mv '",
       [](const auto& at) { std::filesystem::rename(at, at.string() + ".mine"); }},
      {"a FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "на его месте лежит не обычный файл (канал, сокет или устройство)", "Удалите его командой в терминале: rm '",
       [](const auto& at) { std::filesystem::remove(at); }},
      {"a link to nothing", [](const auto& at) { std::filesystem::create_symlink("nowhere.json", at); },
       "это ссылка, которая никуда не ведёт", "Верните на место то, куда она ведёт («nowhere.json»)",
       [&](const auto& at) { spit(at.parent_path() / "nowhere.json", valid); }, true},
      {"a file closed to its owner",
       [&](const auto& at) {
         spit(at, valid);
         // With no permission bits at all, the file exists and holds the record but the owner
         // cannot open it.
         std::filesystem::permissions(at, std::filesystem::perms::none);
       },
       "нет прав на его чтение", "Верните себе права на него командой в терминале: chmod u+rw '",
       [](const auto& at) { std::filesystem::permissions(at, std::filesystem::perms::owner_read); }, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made once per case, so the binding lasts only for that case.
    PermissionsBind bits;
    if (c.needs_binding_bits && !bits.binding()) {
      ADD_FAILURE() << "permission bits cannot be made to bind here";
      continue;
    }
    auto dir = tmp_ / ("kept" + std::to_string(n++));
    std::filesystem::create_directory(dir);
    auto path = dir / "config.json";
    c.make(path);

    Config loaded = load_config(path);
    EXPECT_EQ(loaded, default_config());
    // The path is marked unread after loading, which is what makes the writes below refuse.
    EXPECT_TRUE(config_unread(path));
    const std::string head = "Файл настроек «" + path.string() + "» не удалось прочитать: ";
    auto said = config_file_problem(path);
    ASSERT_TRUE(said.has_value());
    EXPECT_TRUE(said->starts_with(head + c.reason)) << *said;
    EXPECT_NE(said->find("Поверх этого файла она ничего не запишет, а настройки возьмёт из него, как только он "
                         "прочитается."),
              std::string::npos)
        << *said;
    EXPECT_NE(said->find(c.way_out), std::string::npos) << *said;

    // Every write is refused with the same text, and nothing in the folder changes.
    Config changed = loaded;
    changed.theme = "light";
    // Two writes in a row both get the same text, so the refusal holds and does not wear off after
    // one attempt.
    for (int i = 0; i < 2; ++i) {
      auto refused = write_config_file(path, changed);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), *said);
    }
    EXPECT_EQ(names_in(dir), std::set<std::string>{"config.json"});
    // reread_config gives nothing while the entry still cannot be read.
    EXPECT_EQ(reread_config(path), std::nullopt);

    c.mend(path);
    if (c.record_after) {
      // A write made from the defaults meanwhile is refused: the file's record is what counts.
      auto refused = write_config_file(path, changed);
      ASSERT_FALSE(refused.has_value());
      EXPECT_NE(refused.error().find("снова читается"), std::string::npos) << refused.error();
      // Taking the record through reread_config clears the unread mark and the problem text.
      auto fresh = reread_config(path);
      ASSERT_TRUE(fresh.has_value());
      EXPECT_EQ(fresh->theme, "dark");
      EXPECT_EQ(fresh->providers.at("openai").api_key, "sk-user");
      EXPECT_FALSE(config_unread(path));
      EXPECT_EQ(config_file_problem(path), std::nullopt);
      // Read once, never again: the file is the configuration now, and a write replaces it as usual.
      EXPECT_EQ(reread_config(path), std::nullopt);
    } else {
      // Once nothing stands at the path, there is no record to take, no problem to report, and
      // writes succeed.
      EXPECT_EQ(reread_config(path), std::nullopt);
      EXPECT_EQ(config_file_problem(path), std::nullopt);
      ASSERT_TRUE(write_config_file(path, changed).has_value());
      EXPECT_EQ(load_config(path).theme, "light");
    }
  }
  // A file that was taken, or none at all, is no problem.
  spit(tmp_ / "good.json", "{\"theme\": \"dark\"}");
  // Load results are ignored; these calls only record each path's state for config_file_problem.
  load_config(tmp_ / "good.json");
  load_config(tmp_ / "none.json");
  EXPECT_EQ(config_file_problem(tmp_ / "good.json"), std::nullopt);
  EXPECT_EQ(config_file_problem(tmp_ / "none.json"), std::nullopt);
}

// A readable file and a missing one are both written over in place, twice, without any aside copy
// appearing.
TEST_F(ConfigTest, ReadableOrMissingFileIsNotSetAside) {
  auto good = tmp_ / "good";
  auto missing = tmp_ / "missing";
  std::filesystem::create_directory(good);
  std::filesystem::create_directory(missing);
  spit(good / "config.json", "{\"theme\": \"dark\"}");

  for (const auto& dir : {good, missing}) {
    auto path = dir / "config.json";
    Config c = load_config(path);
    ASSERT_TRUE(write_config_file(path, c).has_value());
    ASSERT_TRUE(write_config_file(path, c).has_value());
    EXPECT_EQ(names_in(dir), std::set<std::string>{"config.json"}) << dir;
  }
}

// Builds an object whose unknown key holds depth - 1 nested arrays, so the total nesting is depth.
// For example, depth 3 gives {"later": [[]], "theme": "dark"}. Depth must be at least 1, because
// the count goes to std::string as an unsigned size.
std::string nested_unknown(int depth) {
  return "{\"later\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         ", \"theme\": \"dark\"}";
}

// Shows how strict loading is. A byte-order mark, trailing data, a non-object top level, a
// non-integer or negative max_steps, a wrong type or null where a string is needed, a top-level
// key or provider field given twice, a capitalised rule, a folder without a path, or nesting of
// 128 all drop the whole file to defaults. Other cases keep the record and adjust single fields.
TEST_F(ConfigTest, LoadingAFileGivesTheRecordOrTheDefaults) {
  Config defaults = default_config();
  // Captures the defaults by reference, so each such case compares against one shared record.
  auto is_defaults = [&](const Config& c) { EXPECT_EQ(c, defaults); };
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, is_defaults},
      {"empty file", "", is_defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"theme\": \"dark\"}", is_defaults},
      {"second value", "{\"theme\": \"dark\"}\n{}", is_defaults},
      {"stray character", "{\"theme\": \"dark\"} x", is_defaults},
      {"NUL after the object", "{\"theme\": \"dark\"}\0"s, is_defaults},
      {"top-level string", "\"dark\"", is_defaults},
      {"top-level number", "42", is_defaults},
      {"top-level bool", "true", is_defaults},
      {"top-level null", "null", is_defaults},
      {"top-level array", "[]", is_defaults},
      {"max_steps 100.0", "{\"theme\": \"dark\", \"max_steps\": 100.0}", is_defaults},
      {"max_steps -1", "{\"theme\": \"dark\", \"max_steps\": -1}", is_defaults},
      {"max_steps 1e2", "{\"theme\": \"dark\", \"max_steps\": 1e2}", is_defaults},
      {"workspace as number", "{\"theme\": \"dark\", \"workspace\": 5}", is_defaults},
      {"theme null", "{\"mode\": \"chat\", \"theme\": null}", is_defaults},
      {"memory_dir null", "{\"theme\": \"dark\", \"memory_dir\": null}", is_defaults},
      {"top-level key twice", "{\"theme\": \"dark\", \"theme\": \"light\"}", is_defaults},
      {"rule with a capital letter", "{\"theme\": \"dark\", \"permissions\": {\"read\": \"Deny\"}}",
       is_defaults},
      {"field twice inside a provider",
       "{\"theme\": \"dark\", \"providers\": {\"openai\": {\"model\": \"a\", \"model\": \"b\"}}}",
       is_defaults},
      {"project folder without path", "{\"theme\": \"dark\", \"project_folders\": [{\"id\": \"a\"}]}",
       is_defaults},
      {"unknown key nested 128 deep", nested_unknown(128), is_defaults},
      {"unknown key nested 127 deep", nested_unknown(127),
       [](const Config& c) { EXPECT_EQ(c.theme, "dark"); }},
      {"workspace null", "{\"workspace\": null, \"theme\": \"dark\"}",
       [](const Config& c) {
         // workspace alone may be null; a null theme or memory_dir instead drops the whole file.
         EXPECT_FALSE(c.workspace.has_value());
         EXPECT_EQ(c.theme, "dark");
       }},
      {"tool twice inside permissions", "{\"permissions\": {\"read\": \"allow\", \"read\": \"deny\"}}",
       [](const Config& c) { EXPECT_EQ(c.permissions.at("read"), PermissionRule::Deny); }},
      {"permissions hold only read", "{\"permissions\": {\"read\": \"deny\"}}",
       [&](const Config& c) {
         // Permissions given in the file are laid over the default table rather than replacing it,
         // so the thirteen rules not named keep their defaults.
         auto expected = default_permissions();
         expected["read"] = PermissionRule::Deny;
         EXPECT_EQ(c.permissions, expected);
         EXPECT_EQ(c.permissions.size(), 14u);
       }},
      {"unknown tool in permissions stays",
       "{\"permissions\": {\"custom\": \"deny\", \"python\": \"allow\"}}",
       [&](const Config& c) {
         // A tool name the defaults lack is kept along with its rule, so the map can grow beyond
         // the fourteen default entries.
         auto expected = default_permissions();
         expected["custom"] = PermissionRule::Deny;
         expected["python"] = PermissionRule::Allow;
         EXPECT_EQ(c.permissions, expected);
       }},
      {"max_steps 30", "{\"max_steps\": 30}", [](const Config& c) { EXPECT_EQ(c.max_steps, 100u); }},
      {"max_steps 31", "{\"max_steps\": 31}", [](const Config& c) { EXPECT_EQ(c.max_steps, 31u); }},
      {"max_steps 0", "{\"max_steps\": 0}", [](const Config& c) { EXPECT_EQ(c.max_steps, 0u); }},
      {"theme Dark", "{\"theme\": \"Dark\"}", [](const Config& c) { EXPECT_EQ(c.theme, "system"); }},
      {"theme dark", "{\"theme\": \"dark\"}", [](const Config& c) { EXPECT_EQ(c.theme, "dark"); }},
      {"theme light", "{\"theme\": \"light\"}", [](const Config& c) { EXPECT_EQ(c.theme, "light"); }},
      {"theme empty", "{\"theme\": \"\"}", [](const Config& c) { EXPECT_EQ(c.theme, "system"); }},
      {"providers without openai", "{\"providers\": {\"ulvo\": {\"model\": \"own-model\"}}}",
       [](const Config& c) {
         // All three providers are present after loading. The missing openai entry comes back as
         // an empty Provider, and the untouched ollama entry keeps its default base_url. The given
         // ulvo entry keeps an empty base_url, because fields missing from a given entry are
         // empty; only its model gets a default.
         ASSERT_EQ(c.providers.size(), 3u);
         EXPECT_EQ(c.providers.at("openai"), Provider{});
         EXPECT_EQ(c.providers.at("ollama").base_url, "http://localhost:11434/v1");
         EXPECT_EQ(c.providers.at("ulvo").model, "own-model");
         EXPECT_EQ(c.providers.at("ulvo").base_url, "");
       }},
      {"ulvo model of spaces",
       "{\"providers\": {\"ulvo\": {\"base_url\": \"https://x.test/v1\", \"model\": \"   \"}}}",
       [](const Config& c) {
         // A ulvo model made only of blanks is replaced by the default model, while the base_url
         // given beside it is kept.
         EXPECT_EQ(c.providers.at("ulvo").model, "qwen3.8-flash-next-ru");
         EXPECT_EQ(c.providers.at("ulvo").base_url, "https://x.test/v1");
       }},
      {"ulvo model of Unicode blanks", "{\"providers\": {\"ulvo\": {\"model\": \"\\u00a0\\u3000\\t\"}}}",
       [](const Config& c) { EXPECT_EQ(c.providers.at("ulvo").model, "qwen3.8-flash-next-ru"); }},
      {"ulvo given as {}", "{\"providers\": {\"ulvo\": {}}}",
       [](const Config& c) {
         // An empty ulvo object still gets the default model but no base_url.
         EXPECT_EQ(c.providers.at("ulvo").model, "qwen3.8-flash-next-ru");
         EXPECT_EQ(c.providers.at("ulvo").base_url, "");
       }},
      {"other provider's blank model stays", "{\"providers\": {\"openai\": {\"model\": \" \"}}}",
       [](const Config& c) { EXPECT_EQ(c.providers.at("openai").model, " "); }},
      {"provider twice keeps the later",
       "{\"providers\": {\"openai\": {\"model\": \"a\"}, \"openai\": {\"model\": \"b\"}}}",
       [](const Config& c) { EXPECT_EQ(c.providers.at("openai").model, "b"); }},
      {"context window twice keeps the later",
       "{\"providers\": {\"openai\": {\"context_windows\": {\"m\": 5000, \"m\": 9000}}}}",
       [](const Config& c) {
         // Unlike a duplicate top-level key, a key given twice inside context_windows, permissions
         // or the provider map does not drop the file; the later value wins.
         EXPECT_EQ(c.providers.at("openai").context_windows,
                   (std::map<std::string, std::uint64_t>{{"m", 9000}}));
       }},
      {"unknown key holding an array", "{\"later\": [1, [2, {\"x\": null}]], \"theme\": \"light\"}",
       [](const Config& c) {
         EXPECT_EQ(c.theme, "light");
         // Unknown keys are read past and dropped: rendering the loaded record leaves no trace of
         // them.
         EXPECT_EQ(render_config(c).find("later"), std::string::npos);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file name so that cases cannot see one another's files.
    auto path = tmp_ / ("config-" + std::to_string(n++) + ".json");
    if (c.text) spit(path, *c.text);
    SCOPED_TRACE(c.name);
    c.check(load_config(path));
    // A missing file stays missing, so loading never creates the file.
    EXPECT_EQ(std::filesystem::exists(path), c.text.has_value()) << "loading created a file";
  }
}

// Builds a fixed layout: a workspace with an inner folder, two project folders, a plain file, and
// ws-link, a directory link to the workspace.
class ValidateFoldersTest : public ConfigTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ws_ / "inner");
    std::filesystem::create_directory(p1_);
    std::filesystem::create_directory(p2_);
    spit(tmp_ / "plain-file", "x");
    std::filesystem::create_directory_symlink(ws_, tmp_ / "ws-link");
  }
  // Returns the absolute path under tmp_ as a string, matching the form the error texts print.
  std::string at(const std::string& name) const { return (tmp_ / name).string(); }

  // Base classes are built before members, so tmp_ from ConfigTest is ready when these paths are
  // made.
  std::filesystem::path ws_ = tmp_ / "ws";
  std::filesystem::path p1_ = tmp_ / "p1";
  std::filesystem::path p2_ = tmp_ / "p2";
};

// Faults are named one at a time, in order. The workspace comes first; then each folder in list
// order, its id before its path. An id may hold only ASCII letters, digits, hyphen and underscore.
// Folders that resolve to the workspace or to each other, through links, a trailing slash or "/.",
// are duplicates. Last, the active project must match an id exactly, case included.
TEST_F(ValidateFoldersTest, ChecksInOrderAndNamesTheFirstFault) {
  const std::string no_ws = "Выберите существующую рабочую папку Kestrune";
  const std::string bad_id = "Неверный или повторяющийся id папки проекта";
  const std::string gone = "Выбранный проект больше не подключён";
  // What is wrong with the folder, then the two ways on: bring it back or disconnect it.
  auto gone_folder = [](const std::string& path, const std::string& why) {
    return "Папка проекта недоступна: " + path + " — " + why +
           ". Верните папку на место (например, подключите диск) или отключите этот проект.";
  };
  struct Case {
    std::string name;
    std::optional<std::string> workspace;
    std::vector<ProjectFolder> folders;
    std::optional<std::string> active;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"no workspace, everything else wrong too",
       std::nullopt,
       {{"", at("nope")}, {"", at("nope")}},
       "ghost",
       no_ws},
      {"workspace missing", at("nope"), {}, std::nullopt, no_ws},
      {"workspace is a file", at("plain-file"), {}, std::nullopt, no_ws},
      {"empty workspace", "", {}, std::nullopt, no_ws},
      {"just a workspace", at("ws"), {}, std::nullopt, ""},
      {"workspace through a link", at("ws-link"), {{"a", at("p1")}}, "a", ""},
      {"empty id", at("ws"), {{"", at("p1")}}, std::nullopt, bad_id},
      {"Cyrillic id", at("ws"), {{"проект", at("p1")}}, std::nullopt, bad_id},
      {"id with a space", at("ws"), {{"my proj", at("p1")}}, std::nullopt, bad_id},
      {"id with a dot", at("ws"), {{"a.b", at("p1")}}, std::nullopt, bad_id},
      {"id with a slash", at("ws"), {{"a/b", at("p1")}}, std::nullopt, bad_id},
      {"same id twice", at("ws"), {{"acme", at("p1")}, {"acme", at("p2")}}, std::nullopt, bad_id},
      {"ids differing in case", at("ws"), {{"Acme", at("p1")}, {"acme", at("p2")}}, "acme", ""},
      {"every allowed character", at("ws"), {{"Az09-_", at("p1")}}, "Az09-_", ""},
      {"id checked before its path", at("ws"), {{"", at("nope")}}, std::nullopt, bad_id},
      {"missing folder",
       at("ws"),
       {{"a", at("nope")}},
       std::nullopt,
       gone_folder(at("nope"), "такой папки нет")},
      {"folder is a file",
       at("ws"),
       {{"a", at("plain-file")}},
       std::nullopt,
       gone_folder(at("plain-file"), "это не папка")},
      {"workspace with a trailing slash",
       at("ws"),
       {{"a", at("ws") + "/"}},
       std::nullopt,
       "Папка уже добавлена: " + at("ws") + "/"},
      {"workspace through a link",
       at("ws"),
       {{"a", at("ws-link")}},
       std::nullopt,
       "Папка уже добавлена: " + at("ws-link")},
      {"linked workspace given plainly",
       at("ws-link"),
       {{"a", at("ws")}},
       std::nullopt,
       "Папка уже добавлена: " + at("ws")},
      {"same folder twice",
       at("ws"),
       {{"a", at("p1")}, {"b", at("p1") + "/."}},
       std::nullopt,
       "Папка уже добавлена: " + at("p1") + "/."},
      {"folder inside the workspace", at("ws"), {{"a", at("ws") + "/inner"}}, std::nullopt, ""},
      {"earlier fault wins",
       at("ws"),
       {{"a", at("nope")}, {"", at("p1")}},
       std::nullopt,
       gone_folder(at("nope"), "такой папки нет")},
      {"active project not among folders", at("ws"), {{"a", at("p1")}}, "b", gone},
      {"active project differs in case", at("ws"), {{"a", at("p1")}}, "A", gone},
      {"active project with no folders", at("ws"), {}, "a", gone},
      {"active project among folders", at("ws"), {{"a", at("p1")}, {"b", at("p2")}}, "b", ""},
  };
  // Each case starts from the defaults and sets only the three folder fields, so any error comes
  // from those fields.
  for (const auto& c : cases) {
    Config cfg = default_config();
    cfg.workspace = c.workspace;
    cfg.project_folders = c.folders;
    cfg.active_project = c.active;
    auto r = validate_folders(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// A save checks what it changes: a connected folder left as it was may be away (its disk unplugged); one
// added or given a new place must be there. Folders differing only in letter case are two folders.
TEST_F(ValidateFoldersTest, ChecksOnlyTheFoldersASaveChanges) {
  // Two folders whose names differ only in letter case; the case below adds both as separate
  // folders.
  std::filesystem::create_directories(tmp_ / "Клиенты");
  std::filesystem::create_directories(tmp_ / "клиенты");
  Config before = default_config();
  before.workspace = at("ws");
  // The away folder points at a path that does not exist, so before itself fails the full check,
  // as the last line shows.
  before.project_folders = {{"away", at("nope")}, {"a", at("p1")}};
  before.active_project = "away";
  struct Case {
    std::string name;
    std::vector<ProjectFolder> folders;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"nothing changed", before.project_folders, true},
      {"the away folder given a new place", {{"away", at("p2")}, {"a", at("p1")}}, true},
      {"the away folder given a place that is not there either",
       {{"away", at("nope2")}, {"a", at("p1")}},
       false},
      {"the away folder under another id", {{"b", at("nope")}, {"a", at("p1")}}, false},
      {"a folder differing only in case added",
       {{"away", at("nope")}, {"k", at("Клиенты")}, {"K", at("клиенты")}},
       true},
  };
  for (const auto& c : cases) {
    Config next = before;
    next.project_folders = c.folders;
    // Cleared so the check does not depend on which ids remain in each case.
    next.active_project.reset();
    // Giving away a new missing place fails, and so does keeping its missing path under a new id
    // b, so a folder counts as unchanged only when both its id and its path match.
    EXPECT_EQ(validate_changed_folders(next, before).has_value(), c.valid) << c.name;
  }
  // Without a record to compare with, every folder is checked, as before.
  EXPECT_FALSE(validate_folders(before).has_value());
}

// A listening Unix socket at `at`; the descriptor, to close when done.
int socket_at(const std::filesystem::path& at) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zero-filled and at most size minus one bytes are copied, so sun_path always ends in a
  // NUL, even for a long path.
  std::strncpy(addr.sun_path, at.c_str(), sizeof addr.sun_path - 1);
  // A failed socket or bind is reported without stopping the test, and the returned value may then
  // be -1.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    ADD_FAILURE() << "no socket at " << at;
  return fd;
}

// A workspace whose hidden folder the program cannot use is refused where it is chosen, with what
// stands there, where, and what to do; a workspace without one, or with a plain folder, is taken.
TEST_F(ValidateFoldersTest, AWorkspaceWhoseHiddenFolderCannotServeIsRefusedSayingWhatToDo) {
  const std::filesystem::path elsewhere = tmp_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The hidden folder's path in guillemets, as every text below shows it.
  const auto shown = [](const std::filesystem::path& ws) { return "«" + (ws / ".kestrune").string() + "»"; };
  const auto link_text = [&](const std::filesystem::path& ws) {
    return "Служебная папка " + shown(ws) +
           " — символическая ссылка, а программа хранит сессии, память и навыки только в обычной папке. "
           "Выберите другую рабочую папку или замените ссылку .kestrune обычной папкой.";
  };
  const auto standing_text = [&](const std::filesystem::path& ws, const std::string& what) {
    return "На месте служебной папки " + shown(ws) + " лежит " + what +
           ", а программе там нужна папка для сессий, памяти и навыков. Выберите другую рабочую папку или "
           "уберите его — папку программа создаст сама.";
  };
  const auto locked_text = [&](const std::filesystem::path& ws) {
    return "Служебная папка " + shown(ws) +
           " недоступна программе: нет прав на чтение и запись. В ней хранятся сессии, память и навыки. "
           "Разрешите доступ к ней или выберите другую рабочую папку.";
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& hidden)> make;
    std::function<std::string(const std::filesystem::path& ws)> error;  // none: taken
    bool needs_binding_bits = false;
  };
  // Only the socket case sets this, and it is closed once after the loop so the socket file stays
  // in place during its check.
  int socket_fd = -1;
  const std::vector<Case> cases = {
      {"a link to a folder elsewhere",
       [&](const auto& hidden) { std::filesystem::create_directory_symlink(elsewhere, hidden); }, link_text},
      {"a link to nothing",
       [&](const auto& hidden) { std::filesystem::create_directory_symlink(tmp_ / "nowhere", hidden); },
       link_text},
      {"a link to a folder in the workspace",
       [&](const auto& hidden) {
         std::filesystem::create_directories(hidden.parent_path() / "real");
         // The relative target real resolves beside the link, so it points into the workspace and
         // is still refused.
         std::filesystem::create_directory_symlink("real", hidden);
       },
       link_text},
      {"a plain file", [](const auto& hidden) { spit(hidden, "x"); },
       [&](const auto& ws) { return standing_text(ws, "файл"); }},
      {"a FIFO", [](const auto& hidden) { ASSERT_EQ(::mkfifo(hidden.c_str(), 0600), 0); },
       [&](const auto& ws) { return standing_text(ws, "именованный канал (FIFO)"); }},
      {"a socket", [&](const auto& hidden) { socket_fd = socket_at(hidden); },
       [&](const auto& ws) { return standing_text(ws, "сокет"); }},
      {"a folder nobody may open",
       [](const auto& hidden) {
         std::filesystem::create_directories(hidden / "sessions");
         // A sessions folder is made first, so the hidden folder has contents and is shut to
         // everyone only afterwards.
         std::filesystem::permissions(hidden, std::filesystem::perms::none);
       },
       locked_text, true},
      {"a folder that may be read but not written",
       [](const auto& hidden) {
         std::filesystem::create_directories(hidden);
         std::filesystem::permissions(
             hidden, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
       },
       locked_text, true},
      {"a workspace that may be entered but not read",
       [](const auto& hidden) {
         // The workspace can be entered and written but not listed, which gets its own text naming
         // the workspace, not the hidden folder.
         std::filesystem::permissions(
             hidden.parent_path(), std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);
       },
       [](const std::filesystem::path& ws) {
         return "Рабочая папка «" + ws.string() +
                "» недоступна программе: нет прав на чтение и запись. Разрешите доступ к этой папке или "
                "выберите "
                "другую рабочую папку.";
       },
       true},
      {"no hidden folder yet in a workspace that may not be written",
       [](const auto& hidden) {
         // Here the hidden folder does not exist, and the workspace cannot be written, so the
         // program could not create it.
         std::filesystem::permissions(
             hidden.parent_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
       },
       [](const std::filesystem::path& ws) {
         return "Программа не может создать служебную папку .kestrune в рабочей папке «" + ws.string() +
                "»: нет прав на запись в эту папку. В служебной папке хранятся сессии, память и навыки. "
                "Разрешите запись в эту папку или выберите другую рабочую папку.";
       },
       true},
      {"a hidden folder in a workspace that may not be written",
       [](const auto& hidden) {
         std::filesystem::create_directories(hidden);
         std::filesystem::permissions(
             hidden.parent_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
       },
       {},
       true},
      {"no hidden folder yet", [](const auto&) {}, {}},
      {"a plain folder with the program's files",
       [](const auto& hidden) { std::filesystem::create_directories(hidden / "sessions"); },
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path ws = tmp_ / ("case-" + std::to_string(n++));
    std::filesystem::create_directories(ws);
    // Each case builds what stands at the hidden folder's place in its own fresh workspace.
    c.make(ws / ".kestrune");
    Config cfg = default_config();
    cfg.workspace = ws.string();
    {
      PermissionsBind bits;
      if (c.needs_binding_bits && !bits.binding()) {
        ADD_FAILURE() << "permission bits cannot be made to bind here";
        continue;
      }
      auto r = validate_folders(cfg);
      // workspace_problem gives the same text as the validation error, or nothing where the
      // workspace is taken.
      auto problem = workspace_problem(cfg);
      if (!c.error) {
        EXPECT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(problem, std::nullopt);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error(ws));
        EXPECT_EQ(problem, c.error(ws));
      }
    }
    // The check looks and touches nothing: a link's target stays empty, nothing was made.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "nowhere"));
    std::error_code ec;
    // Restores owner access on the workspace and hidden folder. The error_code forms absorb
    // failures where the hidden path is absent or a link to nothing.
    std::filesystem::permissions(ws, std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(ws / ".kestrune", std::filesystem::perms::owner_all, ec);
  }
  if (socket_fd >= 0) ::close(socket_fd);

  // Reached through a link, the workspace itself is the user's choice: only what lies in it counts.
  std::filesystem::create_directories(ws_ / ".kestrune");
  Config through = default_config();
  through.workspace = (tmp_ / "ws-link").string();
  EXPECT_TRUE(validate_folders(through).has_value());
  // The hidden folder is checked before the project folders: it is named first.
  std::filesystem::create_directory_symlink(elsewhere, p1_ / ".kestrune");
  Config project_side = default_config();
  project_side.workspace = p1_.string();
  project_side.project_folders = {{"a", "nope"}};
  ASSERT_FALSE(validate_folders(project_side).has_value());
  EXPECT_EQ(validate_folders(project_side).error(), link_text(p1_));
}

}  // namespace
}  // namespace kestrune::config
