// The memory dialog's commands against the real program: where the two files lie, reading them as
// documents, and saving only over the revision that was read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

#include "e2e/harness.hpp"
#include "session/hidden_folder.hpp"

namespace kestrune::e2e {
namespace {

// The whole message memory_save returns when the given revision is not the file's current one; the
// tests compare it in full, so any change of wording must be made here too.
const std::string kConflict =
    "Память изменилась после открытия. Скопируйте свои правки, загрузите свежую версию и повторите "
    "сохранение.";

// Gathers the names directly inside dir, without going into subfolders, so a test can check that a
// save left nothing beside the memory file, such as a temporary copy.
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Reading a global memory that does not exist yet gives an empty document with a revision of its
// own, and saving over that revision creates the file in the config directory's memory folder.
TEST(Memory, GlobalFileIsCreatedBySavingOverTheRevisionOfTheMissingFile) {
  Kestrune app;
  const stdfs::path file = app.config_dir() / "memory" / "MEMORY.md";
  auto doc = app.invoke("memory_read", {{"scope", "global"}});
  ASSERT_TRUE(doc.ok) << doc.error;
  EXPECT_EQ(doc.value["path"], file.string());
  EXPECT_EQ(doc.value["text"], "");
  EXPECT_EQ(doc.value["empty"], true);
  // Only the revision's form is checked: 64 lowercase hex digits, whatever its value.
  EXPECT_TRUE(std::regex_match(doc.value["revision"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  // Keys in the order the page's record has them.
  EXPECT_TRUE(doc.value.dump().find("\"path\"") < doc.value.dump().find("\"text\""));
  // The read alone must not create the file; only the save below does.
  EXPECT_FALSE(stdfs::exists(file));

  const std::string text = "# Память Kestrune — общая\n\n- пишу отчёты по-русски\n";
  // An empty scope is accepted and writes the global file, so memory_save treats "" as global.
  auto saved =
      app.invoke("memory_save", {{"scope", ""}, {"text", text}, {"revision", doc.value["revision"]}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(read_text(file), text);
  EXPECT_EQ(saved.value["text"], text);
  EXPECT_EQ(saved.value["empty"], false);
  // The revision follows the content. A fresh read returns exactly what the save returned, so the
  // page can save again over the revision it got back without reading first.
  EXPECT_NE(saved.value["revision"], doc.value["revision"]);
  EXPECT_EQ(app.invoke("memory_read", {{"scope", "global"}}).value, saved.value);
  EXPECT_EQ(names_in(file.parent_path()), (std::set<std::string>{"MEMORY.md"}));
  // The status counts the file's entries: here the one "- " line, with the heading not counted.
  EXPECT_EQ(app.invoke("get_status").value["memory"]["global"], 1);
}

// A save carrying the revision of an earlier read fails once the file has changed since that read,
// and the file keeps the other writer's text.
TEST(Memory, StaleRevisionIsRefusedAndTheFileKept) {
  Kestrune app;
  const stdfs::path file = app.config_dir() / "memory" / "MEMORY.md";
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "- первая\n";
  auto doc = app.invoke("memory_read", {{"scope", "global"}});
  ASSERT_TRUE(doc.ok) << doc.error;

  // The agent adds a note after the page read the file.
  std::ofstream(file, std::ios::binary | std::ios::app) << "- от агента\n";
  // The line appended after the read changed the file, so the revision from that read no longer
  // matches.
  auto stale = app.invoke("memory_save",
                          {{"scope", "global"}, {"text", "- правка\n"}, {"revision", doc.value["revision"]}});
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.error, kConflict);
  EXPECT_EQ(read_text(file), "- первая\n- от агента\n");

  // Reading again gives the current revision. The same save then succeeds and replaces the whole
  // text, which drops the appended line.
  auto fresh = app.invoke("memory_read", {{"scope", "global"}});
  auto saved = app.invoke(
      "memory_save", {{"scope", "global"}, {"text", "- правка\n"}, {"revision", fresh.value["revision"]}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(read_text(file), "- правка\n");
  // Nobody else's revision text matches either.
  EXPECT_EQ(app.invoke("memory_save", {{"scope", "global"}, {"text", "x"}, {"revision", ""}}).error,
            kConflict);
}

// Global memory goes into memory_dir with the spaces around it trimmed: the value has two spaces
// before it and one after. Workspace memory stays in the workspace's .kestrune folder whatever
// memory_dir says.
TEST(Memory, FilesFollowTheConfiguredFolders) {
  TempDir dir;
  const stdfs::path ws = dir.path() / "ws", mem = dir.path() / "my memory";
  stdfs::create_directories(ws);
  Json cfg = {{"workspace", ws.string()}, {"memory_dir", "  " + mem.string() + " "}};
  Kestrune app({.config_text = cfg.dump()});

  auto global = app.invoke("memory_read", {{"scope", "global"}});
  ASSERT_TRUE(global.ok) << global.error;
  EXPECT_EQ(global.value["path"], (mem / "MEMORY.md").string());

  auto local = app.invoke("memory_read", {{"scope", "workspace"}});
  ASSERT_TRUE(local.ok) << local.error;
  EXPECT_EQ(local.value["path"], (ws / ".kestrune" / "memory.md").string());
  const std::string header =
      "# Память Kestrune — эта папка\n\nФакты о файлах и данных этой рабочей папки.\n\n";
  auto saved = app.invoke("memory_save",
                          {{"scope", "workspace"}, {"text", header}, {"revision", local.value["revision"]}});
  ASSERT_TRUE(saved.ok) << saved.error;
  // A text that holds only the workspace header counts as empty, but it is still written to the
  // file.
  EXPECT_EQ(saved.value["empty"], true);  // only its header
  EXPECT_EQ(read_text(ws / ".kestrune" / "memory.md"), header);
  // Only the workspace file was written; reading the global memory did not create memory_dir.
  EXPECT_FALSE(stdfs::exists(mem));
}

// Scope names match exactly, so "Global" is refused. The workspace scope fails when no workspace
// is configured. A missing key is reported by the argument check, which names both the key and the
// command.
TEST(Memory, ScopeAndReadFailures) {
  Kestrune app;
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"memory_read", {{"scope", "workspace"}}, "Рабочая папка не выбрана"},
      {"memory_read", {{"scope", "project"}}, "Неизвестная память `project` (global | workspace)"},
      {"memory_save",
       {{"scope", "Global"}, {"text", ""}, {"revision", ""}},
       "Неизвестная память `Global` (global | workspace)"},
      {"memory_read", Json::object(),
       "invalid args `scope` for command `memory_read`: command memory_read missing required key scope"},
      {"memory_save",
       {{"scope", "global"}, {"text", "x"}},
       "invalid args `revision` for command `memory_save`: command memory_save missing required key "
       "revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = app.invoke(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }

  const stdfs::path file = app.config_dir() / "memory" / "MEMORY.md";
  stdfs::create_directories(file.parent_path());
  // A lone \xE9 at the end of the text is not a complete UTF-8 sequence, so the read and the save
  // must both refuse with a message that names the file.
  std::ofstream(file, std::ios::binary) << "caf\xE9";
  // The dialog's error names the file and says how to get out: save it as UTF-8 and load again.
  const std::string not_utf8 = "Не удалось прочитать память: файл «" + file.string() +
                               "» не в кодировке UTF-8. Откройте его в текстовом редакторе, сохраните в "
                               "кодировке UTF-8 и загрузите память заново.";
  auto r = app.invoke("memory_read", {{"scope", "global"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, not_utf8);
  // The save checks the existing file before comparing revisions: with an empty revision it still
  // gets the encoding error rather than the conflict, and the file's bytes stay as they were.
  r = app.invoke("memory_save", {{"scope", "global"}, {"text", "x"}, {"revision", ""}});
  EXPECT_EQ(r.error, not_utf8);
  EXPECT_EQ(read_text(file), "caf\xE9");
  // Saved again as UTF-8, the file loads.
  std::ofstream(file, std::ios::binary) << "caf\xC3\xA9";
  // Once the file holds valid UTF-8, the same read succeeds in the same running app; the earlier
  // failure is not remembered.
  r = app.invoke("memory_read", {{"scope", "global"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["text"], "caf\xC3\xA9");
}

// The workspace's memory file as a prepared workspace may have planted it: the dialog's commands answer
// the hidden-folder text instead of the text of a file elsewhere or the system's error, nothing waits
// on a FIFO, the status counts no entries, and the file elsewhere is left as it was.
TEST(Memory, APlantedWorkspaceMemoryFileAnswersTheHiddenFolderText) {
  // Each case plants its entry at, or above, the workspace memory path before the app starts.
  struct Case {
    const char* what;
    std::function<void(const stdfs::path& ws, const stdfs::path& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere",
       [](const stdfs::path& ws, const stdfs::path& outside) {
         // memory.md becomes a link to a file outside the workspace.
         stdfs::create_symlink(outside, ws / ".kestrune" / "memory.md");
       }},
      {"a FIFO",
       [](const stdfs::path& ws, const stdfs::path&) {
         // Opening a FIFO for reading blocks until a writer appears, which is why each call below
         // runs with a time limit.
         ASSERT_EQ(::mkfifo((ws / ".kestrune" / "memory.md").c_str(), 0600), 0);
       }},
      {"the hidden folder a link",
       [](const stdfs::path& ws, const stdfs::path& outside) {
         // The whole .kestrune folder is swapped for a link to the outside folder, which now holds
         // a real memory.md: the file is ordinary and only its parent is a link.
         stdfs::remove(ws / ".kestrune");
         stdfs::copy_file(outside, outside.parent_path() / "memory.md");
         stdfs::create_directory_symlink(outside.parent_path(), ws / ".kestrune");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const stdfs::path ws = dir.path() / "ws", outside = dir.path() / "outside" / "notes.md";
    stdfs::create_directories(ws / ".kestrune");
    write_text(outside, "- СЕКРЕТ-ИЗВНЕ\n");
    c.plant(ws, outside);
    Kestrune app({.config_text = Json{{"workspace", ws.string()}}.dump()});
    // All three cases expect the same message, the one hidden_folder_error builds for the memory
    // path with ELOOP, whatever was actually planted.
    const std::string refused = session::hidden_folder_error(ws / ".kestrune" / "memory.md", ELOOP);

    auto answer = [&](const std::string& command, const Json& args) {
      // invoke runs on another thread, so a call stuck on the FIFO is noticed after kPatienceMs
      // instead of hanging the whole test.
      auto pending = std::async(std::launch::async, [&] { return app.invoke(command, args); });
      if (pending.wait_for(std::chrono::milliseconds(kPatienceMs)) != std::future_status::ready) {
        ADD_FAILURE() << command << " waited";
        app.kill_hard();  // ends the request, so the test ends too
      }
      return pending.get();
    };
    auto read = answer("memory_read", {{"scope", "workspace"}});
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, refused);
    // With an empty revision the save still gets the hidden-folder error rather than the conflict,
    // so the path is checked first.
    auto saved = answer("memory_save", {{"scope", "workspace"}, {"text", "- правка\n"}, {"revision", ""}});
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.error, refused);
    auto status = answer("get_status", Json::object());
    ASSERT_TRUE(status.ok) << status.error;
    // The status reports no workspace entries for a planted file instead of failing.
    EXPECT_EQ(status.value["memory"]["workspace"], 0);
    // Nothing was written through the link into the outside file.
    EXPECT_EQ(read_text(outside), "- СЕКРЕТ-ИЗВНЕ\n");
  }
}

}  // namespace
}  // namespace kestrune::e2e
