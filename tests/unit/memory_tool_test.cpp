// The memory tool as the engine calls it: its record, the order in which its arguments are checked,
// and saving, searching and forgetting in each of the three memory files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>

#include "platform/paths.hpp"
#include "session/hidden_folder.hpp"
#include "test_support.hpp"
#include "tools/memory/memory_entries.hpp"
#include "tools/mod/arg_reader.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using testing::finishes_within;
using testing::names_in;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

const std::string kGlobalHeader =
    "# Память Kestrune — общая\n\nЗаписи добавляет агент; править и удалять можно руками.\n\n";
const std::string kWorkspaceHeader =
    "# Память Kestrune — эта папка\n\nФакты о файлах и данных этой рабочей папки.\n\n";
const std::string kProjectHeader =
    "# Память проекта\n\nФакты о документах и ссылки на действительно использованные скрипты из рабочей "
    "папки "
    "Кеструна. Временные файлы хранятся вне этого проекта.\n\n";

ToolDef memory_tool() {
  for (auto& t : all_tools())
    if (t.name == "memory") return t;
  throw std::runtime_error("no memory tool");
}

// A workspace "ws" with the connected folder "acme" and the global memory in a folder of its own.
class MemoryTool : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    stdfs::create_directories(base / "ws");
    stdfs::create_directories(base / "acme");
    workspace.root = base / "ws";
    workspace.projects = {{"acme", (base / "acme").string()}};
    memory.global = base / "config/memory/MEMORY.md";
    memory.workspace = base / "ws/.kestrune/memory.md";
    memory.workspace_root = base / "ws";
  }

  // The answer as the model reads it.
  std::string call(const Json& args) {
    ToolContext context{workspace, skills,       "s",          memory,      "system",
                        stop,      std::nullopt, std::nullopt, std::nullopt};
    auto r = call_tool(memory_tool(), context, args);
    return r ? *r : "ОШИБКА: " + r.error();
  }

  std::string stamp() const { return " _(" + memory::today_ymd() + " · ivan@" + paths::host_name() + ")_"; }

  TempDir tmp;
  ScopedEnv user{"USER", "ivan"};
  stdfs::path base;
  session::WorkspaceContext workspace;
  state::MemoryPaths memory;
  state::Skills skills;
  std::atomic<bool> stop{false};
};

TEST_F(MemoryTool, RecordAsTheModelSeesIt) {
  ToolDef t = memory_tool();
  EXPECT_EQ(t.schema().dump(),
            R"({"properties":{"action":{"enum":["save","search","forget"],"type":"string"},)"
            R"("project":{"description":"Connected project id, required for scope=project","type":"string"},)"
            R"("query":{"type":"string"},"scope":{"enum":["global","workspace","project"],"type":"string"},)"
            R"("text":{"type":"string"}},"required":["action"],"type":"object"})");
  EXPECT_TRUE(
      t.description.starts_with("Your long-term memory, shown to you in the system prompt in every session. "
                                "Keep it useful:\n- action=save "
                                "{scope, text}: store ONE short self-contained lesson (≤ 500 chars,"));
  EXPECT_TRUE(
      t.description.ends_with("Don't save task-specific details, secrets, or things already in memory."));
  EXPECT_EQ(std::count(t.description.begin(), t.description.end(), '\n'), 5);
  EXPECT_EQ(t.description.size(), 1034u);  // bytes
}

TEST_F(MemoryTool, ArgumentsAreCheckedScopeFirstThenActionThenText) {
  struct Case {
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Json::object(), "ОШИБКА: нет параметра `action`"},
      {Json::array(), "ОШИБКА: нет параметра `action`"},
      {{{"scope", "project"}}, "ОШИБКА: нет параметра `project`"},
      {{{"scope", "project"}, {"project", 7}, {"action", "save"}}, "ОШИБКА: нет параметра `project`"},
      {{{"scope", "project"}, {"project", "nope"}}, "ОШИБКА: проект не подключён: nope"},
      {{{"scope", "GLOBAL"}}, "ОШИБКА: Неизвестная память `GLOBAL` (global | workspace)"},
      {{{"scope", " global"}, {"action", "save"}},
       "ОШИБКА: Неизвестная память ` global` (global | workspace)"},
      {{{"scope", "Project"}, {"project", "acme"}},
       "ОШИБКА: Неизвестная память `Project` (global | workspace)"},
      {{{"scope", "global"}, {"action", 1}}, "ОШИБКА: нет параметра `action`"},
      {{{"action", "Save"}, {"text", "урок"}}, "ОШИБКА: неизвестное действие `Save`"},
      {{{"action", "  "}}, "ОШИБКА: неизвестное действие `  `"},
      {{{"action", "save"}}, "ОШИБКА: нет параметра `text`"},
      {{{"action", "forget"}, {"text", Json::array()}}, "ОШИБКА: нет параметра `text`"},
      {{{"action", "save"}, {"text", " \n "}}, "ОШИБКА: пустая запись"},
      {{{"action", "forget"}, {"text", " abc "}},
       "ОШИБКА: слишком короткий образец — укажи кусок текста записи"},
      // A scope that is not a string or is blank is the global file.
      {{{"scope", 5}, {"action", "search"}}, "ничего не найдено"},
      {{{"scope", " \t"}, {"action", "forget"}, {"text", "что-нибудь"}}, "удалено записей: 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.want) << c.args.dump();
  // None of them wrote anything.
  EXPECT_FALSE(stdfs::exists(base / "config"));
  EXPECT_EQ(names_in(base / "ws"), std::set<std::string>{});

  memory.workspace.reset();
  EXPECT_EQ(call({{"scope", "workspace"}}), "ОШИБКА: Рабочая папка не выбрана");
}

TEST_F(MemoryTool, EachScopeHasItsOwnFileAndHeader) {
  struct Case {
    Json scope;  // the scope arguments
    stdfs::path file;
    std::string header;
  };
  const std::vector<Case> cases = {
      {Json::object(), memory.global, kGlobalHeader},
      {{{"scope", "global"}}, memory.global, kGlobalHeader},
      {{{"scope", "workspace"}}, *memory.workspace, kWorkspaceHeader},
      {{{"scope", "project"}, {"project", "acme"}}, base / "acme/AGENTS.md", kProjectHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.dump());
    stdfs::remove(c.file);
    auto args = [&](Json more) {
      Json a = c.scope;
      a.update(more);
      return a;
    };
    EXPECT_EQ(call(args({{"action", "save"}, {"text", "Даты  в ISO\n8601"}})), "запомнил");
    EXPECT_EQ(call(args({{"action", "save"}, {"text", "даты в iso"}})), "такая запись уже есть");
    EXPECT_EQ(call(args({{"action", "save"}, {"text", "кодировка cp1251"}})), "запомнил");
    const std::string e1 = "- Даты в ISO 8601" + stamp(), e2 = "- кодировка cp1251" + stamp();
    EXPECT_EQ(slurp(c.file), c.header + e1 + "\n" + e2 + "\n");
    EXPECT_EQ(call(args({{"action", "search"}})), e1 + "\n" + e2);
    EXPECT_EQ(call(args({{"action", "search"}, {"query", "8601 даты"}})), e1);
    EXPECT_EQ(call(args({{"action", "forget"}, {"text", "CP1251"}})), "удалено записей: 1");
    EXPECT_EQ(call(args({{"action", "forget"}, {"text", "CP1251"}})), "удалено записей: 0");
    EXPECT_EQ(slurp(c.file), c.header + e1 + "\n");
    EXPECT_EQ(names_in(c.file.parent_path()).count(c.file.filename().string()), 1u);
  }
}

TEST_F(MemoryTool, SearchTakesTheQueryBeforeTheText) {
  spit(base / "acme/AGENTS.md", "- альфа\n- бета\n- гамма и бета\nбета рукой\n");
  Json project = {{"scope", "project"}, {"project", "acme"}, {"action", "search"}};
  struct Case {
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"query", "бета"}, {"text", "альфа"}}, "- бета\n- гамма и бета"},
      {{{"query", "  "}, {"text", "альфа"}}, "- альфа"},
      {{{"query", 3}, {"text", "ГАММА"}}, "- гамма и бета"},
      {{{"text", " "}}, "- альфа\n- бета\n- гамма и бета"},
      {Json::object(), "- альфа\n- бета\n- гамма и бета"},
      {{{"query", "дельта"}}, "ничего не найдено"},
  };
  for (const auto& c : cases) {
    Json a = project;
    a.update(c.args);
    EXPECT_EQ(call(a), c.want) << c.args.dump();
  }
  // A missing file has nothing to show.
  EXPECT_EQ(call({{"action", "search"}}), "ничего не найдено");
}

TEST_F(MemoryTool, AProjectsAgentsFileThatLinksOutOfTheFolderIsRefused) {
  spit(base / "outside.md", "- чужое\n");
  stdfs::create_symlink(base / "outside.md", base / "acme/AGENTS.md");
  EXPECT_EQ(call({{"scope", "project"}, {"project", "acme"}, {"action", "save"}, {"text", "урок"}}),
            "ОШИБКА: путь через ссылку выходит за подключённую папку");
  EXPECT_EQ(slurp(base / "outside.md"), "- чужое\n");
}

// The workspace's memory file as a prepared workspace may have planted it: every action answers the
// hidden-folder text, none shows the text of the file elsewhere or writes into it, none waits.
TEST_F(MemoryTool, APlantedWorkspaceMemoryAnswersTheHiddenFolderText) {
  const std::string kSecret = "- СЕКРЕТ-ИЗВНЕ пароль\n";
  const stdfs::path outside = base / "outside.md", file = *memory.workspace;
  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere", [&] { stdfs::create_symlink(outside, file); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"the hidden folder a link",
       [&] {
         stdfs::remove(file.parent_path());
         stdfs::create_directories(base / "elsewhere");
         spit(base / "elsewhere" / "memory.md", kSecret);
         stdfs::create_directory_symlink(base / "elsewhere", file.parent_path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(base / "ws" / ".kestrune");
    stdfs::remove_all(base / "elsewhere");
    stdfs::create_directories(file.parent_path());
    spit(outside, kSecret);
    c.plant();
    // The text names what is at fault: the planted entry, or the hidden folder when that is the link.
    const std::string refused = "ОШИБКА: " + session::hidden_folder_error(file, ELOOP);
    for (const Json& args : {Json{{"scope", "workspace"}, {"action", "search"}, {"query", "СЕКРЕТ"}},
                             Json{{"scope", "workspace"}, {"action", "save"}, {"text", "урок"}},
                             Json{{"scope", "workspace"}, {"action", "forget"}, {"text", "СЕКРЕТ"}}}) {
      SCOPED_TRACE(args.dump());
      auto answer = finishes_within([&] { return call(args); });
      ASSERT_TRUE(answer) << "the call waited";
      EXPECT_EQ(*answer, refused);
    }
    EXPECT_EQ(slurp(outside), kSecret);
  }
}

// A second hard link to the file a save changes keeps what it held: the workspace's memory file and a
// connected folder's AGENTS.md are replaced by a new file, never appended to in place.
TEST_F(MemoryTool, ASaveNeverWritesThroughASecondHardLink) {
  const stdfs::path outside = base / "outside.md";
  // The workspace's file with a second name is refused: it may be a file of the user's elsewhere.
  {
    const stdfs::path file = *memory.workspace;
    stdfs::remove(file);
    stdfs::create_directories(file.parent_path());
    spit(outside, "- чужое\n");
    ASSERT_EQ(::link(outside.c_str(), file.c_str()), 0);
    EXPECT_EQ(call({{"scope", "workspace"}, {"action", "save"}, {"text", "урок"}}),
              "ОШИБКА: " + session::hidden_folder_error(file, ELOOP));
    EXPECT_EQ(slurp(outside), "- чужое\n");
    stdfs::remove(file);
    stdfs::remove(outside);
  }
  // A connected folder's AGENTS.md is the user's own file: it is read, and replaced by a new file, never
  // appended to in place.
  const stdfs::path file = base / "acme/AGENTS.md";
  const Json scope = {{"scope", "project"}, {"project", "acme"}};
  stdfs::remove(file);
  stdfs::create_directories(file.parent_path());
  spit(outside, "- чужое\n");
  ASSERT_EQ(::link(outside.c_str(), file.c_str()), 0);
  Json save = scope;
  save.update({{"action", "save"}, {"text", "урок"}});
  EXPECT_EQ(call(save), "запомнил");
  EXPECT_EQ(slurp(outside), "- чужое\n");
  EXPECT_EQ(slurp(file), "- чужое\n- урок" + stamp() + "\n");
  EXPECT_EQ(stdfs::hard_link_count(file), 1u);
  Json forget = scope;
  forget.update({{"action", "forget"}, {"text", "чужое"}});
  ASSERT_EQ(::unlink(outside.c_str()), 0);
  ASSERT_EQ(::link(file.c_str(), outside.c_str()), 0);
  EXPECT_EQ(call(forget), "удалено записей: 1");
  EXPECT_EQ(slurp(outside), "- чужое\n- урок" + stamp() + "\n");
}

// A repository's AGENTS.md that links to a file inside the same connected folder is that file: a save
// goes into it and the link stays as it was.
TEST_F(MemoryTool, AProjectsAgentsFileLinkedInsideTheFolderIsWrittenWhereItLeads) {
  stdfs::create_directories(base / "acme/docs");
  spit(base / "acme/docs/AGENTS.md", "- первое\n");
  stdfs::create_symlink("docs/AGENTS.md", base / "acme/AGENTS.md");
  Json project = {{"scope", "project"}, {"project", "acme"}};
  Json save = project;
  save.update({{"action", "save"}, {"text", "второе"}});
  EXPECT_EQ(call(save), "запомнил");
  EXPECT_TRUE(stdfs::is_symlink(base / "acme/AGENTS.md"));
  EXPECT_EQ(slurp(base / "acme/docs/AGENTS.md"), "- первое\n- второе" + stamp() + "\n");
  Json search = project;
  search.update({{"action", "search"}});
  EXPECT_EQ(call(search), "- первое\n- второе" + stamp());
}

}  // namespace
}  // namespace kestrune::tools
