// A NUL byte ends a path for the system, so "..\0" acts as ".." and "memory.md\0x" as "memory.md":
// every text that is to become a path is refused whole, by the path rules themselves and by each tool
// the model calls, with a text that shows the NUL as \x00 and names nothing outside the workspace.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/hidden_clear.hpp"
#include "test_support.hpp"
#include "tools/media/platform_client.hpp"
#include "tools/mod/arg_reader.hpp"
#include "tools/mod/tool.hpp"
#include "workspace/paths.hpp"

namespace kestrune {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using testing::spit;
using testing::TempDir;
using namespace std::string_literals;

// Everything below `dir` (folders too) with the content of each file, so that any change shows.
std::map<std::string, std::string> tree_of(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator();
       ++it) {
    const auto st = it->symlink_status();
    out[it->path().string()] = stdfs::is_regular_file(st) ? testing::slurp(it->path()) : "<not a file>";
  }
  return out;
}

// What every refusal of such a path must be: a refusal that says why, shows the NUL as \x00 (no
// invisible byte reaches the model or the page) and names nothing beside the workspace.
void expect_nul_refusal(const Result<std::string>& r, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(r) << "accepted: " << *r;
  EXPECT_EQ(r.error().find('\0'), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("нулевой байт"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("\\x00"), std::string::npos) << r.error();
  for (const char* outside : {"beside.txt", "secret-folder", "proj-file"})
    EXPECT_EQ(r.error().find(outside), std::string::npos) << r.error();
}

// A workspace "ws" beside a file and a folder of the user's that no tool may reach, with the
// connected folder "acme" holding a file of its own.
class NulPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    ws = base / "ws";
    proj = base / "proj";
    stdfs::create_directories(ws / "docs");
    stdfs::create_directories(proj);
    stdfs::create_directories(base / "secret-folder");
    spit(base / "beside.txt", "outside");
    spit(proj / "proj-file", "project");
    spit(ws / "docs/a.txt", "workspace");
    context.root = ws;
    context.projects = {{"acme", proj.string()}};
    context.session = "S1";
    memory.global = base / "config/memory/MEMORY.md";
    memory.workspace = ws / ".kestrune/memory.md";
    memory.workspace_root = ws;
  }

  // The shapes of one path: above the workspace, above a connected folder, two levels up, a name cut
  // short, and an absolute path that climbs out; a NUL at the very end of a good name (which the system
  // would read as that name), after a project's id, and alone.
  std::vector<std::string> shapes() const {
    return {"..\0"s,
            "@projects/acme/..\0"s,
            "..\0/..\0"s,
            "..\0/..\0/..\0/x"s,
            "docs/a.txt\0x"s,
            "docs\0/../..\0"s,
            ws.string() + "/..\0"s,
            ".\0"s,
            "docs/a.txt\0"s,
            "@projects/acme\0"s,
            "\0"s};
  }

  Result<std::string> call(const std::string& name, const Json& args) {
    for (auto& tool : tools::all_tools()) {
      if (tool.name != name) continue;
      tools::ToolContext ctx{
          context,      skills,      "S1", memory, "system", stop, stdfs::path("/usr/bin/python3"),
          std::nullopt, std::nullopt};
      return tools::call_tool(tool, ctx, args);
    }
    throw std::runtime_error("no tool " + name);
  }

  TempDir tmp;
  stdfs::path base, ws, proj;
  session::WorkspaceContext context;
  state::MemoryPaths memory;
  state::Skills skills;
  std::atomic<bool> stop{false};
};

TEST_F(NulPaths, ThePathRulesRefuseANulWhereverThePathEnters) {
  workspace::BaseFolders bases(context);
  for (const std::string& shape : shapes()) {
    SCOPED_TRACE(fs::shown_name(shape));
    for (const auto& r :
         {workspace::resolve_tool_path(context, shape), workspace::normalize_tool_path(context, shape),
          workspace::normalize_sandbox_path(bases, shape)}) {
      expect_nul_refusal(r, "normalized");
      if (!r) {
        EXPECT_TRUE(r.error().starts_with("недопустимый путь: ")) << r.error();
      }
    }
    // A caller that built the tool path itself meets the same rule.
    auto inside = workspace::check_path_inside(context, shape);
    expect_nul_refusal(inside ? Result<std::string>(inside->string()) : fail(inside.error()), "checked");
    auto split = workspace::split_below_base(bases, shape);
    EXPECT_FALSE(split);
    auto canon = workspace::canonical_path(stdfs::path(ws.string() + "/" + shape));
    EXPECT_FALSE(canon);
  }
  // Below the rules, the folder functions refuse it too, whoever calls them.
  fs::Fd top(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  errno = 0;
  EXPECT_FALSE(fs::open_dir_beneath(top.get(), "docs\0/.."s, false));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(fs::open_file_at(top.get(), "..\0"s, O_RDONLY, 0600, false));
  EXPECT_EQ(errno, EINVAL);
  struct stat st {};
  EXPECT_FALSE(fs::stat_at(top.get(), "docs\0x"s, st));
  // The lossless form never decodes into a NUL, written or raw.
  EXPECT_FALSE(fs::raw_of_shown("..\\x00/x"));
  EXPECT_FALSE(fs::raw_of_shown("..\0/x"s));
  EXPECT_EQ(fs::shown_name("a\0\xff\\"s), "a\\x00\\xFF\\\\");
}

TEST_F(NulPaths, EveryToolThatTakesAPathOrANameRefusesANulAndChangesNothing) {
  struct Case {
    const char* tool;
    std::function<Json(const std::string&)> args;
  };
  const Case cases[] = {
      {"list",
       [](const std::string& p) {
         return Json{{"path", p}};
       }},
      {"read",
       [](const std::string& p) {
         return Json{{"path", p}};
       }},
      {"write",
       [](const std::string& p) {
         return Json{{"path", p}, {"content", "over"}};
       }},
      {"edit",
       [](const std::string& p) {
         return Json{{"path", p}, {"old_string", "workspace"}, {"new_string", "x"}};
       }},
      {"delete",
       [](const std::string& p) {
         return Json{{"path", p}};
       }},
      {"glob",
       [](const std::string& p) {
         return Json{{"pattern", p}};
       }},
      {"grep",
       [](const std::string& p) {
         return Json{{"pattern", "o"}, {"include", p}};
       }},
      {"skill",
       [](const std::string& p) {
         return Json{{"name", p}};
       }},
      {"python",
       [](const std::string& p) {
         return Json{{"script", "scripts/" + p + ".py"}};
       }},
      // A connected folder named by its id: the script would run in its part of the sandbox, the memory
      // would go to its AGENTS.md.
      {"python",
       [](const std::string& p) {
         return Json{{"code", "print(1)"}, {"project", "acme" + p}};
       }},
      {"memory",
       [](const std::string& p) {
         return Json{{"action", "save"}, {"scope", "project"}, {"project", "acme" + p}, {"text", "x"}};
       }},
  };
  const auto before = tree_of(base);
  for (const Case& c : cases) {
    for (const std::string& shape : shapes()) {
      expect_nul_refusal(call(c.tool, c.args(shape)), c.tool + (" " + fs::shown_name(shape)));
    }
  }
  // The media tools read a source picture by path before anything is sent.
  for (const std::string& shape : shapes())
    expect_nul_refusal(tools::media::load_source_image(context, shape), "image " + fs::shown_name(shape));
  // The memory tool names a connected folder by its id.
  for (const std::string& id : {"acme\0/.."s, "acme\0"s}) {
    auto r = call("memory", Json{{"action", "read"}, {"scope", "project"}, {"project", id}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find('\0'), std::string::npos);
  }
  auto after = tree_of(base);
  // The python tool makes the session's sandbox folders before it looks at the script: nothing else.
  std::erase_if(after, [&](const auto& e) { return e.first.starts_with((ws / ".kestrune").string()); });
  EXPECT_EQ(after, before);
  EXPECT_FALSE(stdfs::exists(ws / ".kestrune/trash"));
}

TEST_F(NulPaths, AConfigurationValueThatBecomesAPathIsRefusedOnLoadAndOnSave) {
  for (const Json& cfg : {
           Json{{"workspace", ws.string() + "/..\0"s}},
           Json{{"workspace", ws.string()},
                {"project_folders", Json::array({{{"id", "p"}, {"path", proj.string() + "\0x"s}}})}},
           Json{{"workspace", ws.string()},
                {"project_folders", Json::array({{{"id", "p\0/.."s}, {"path", proj.string()}}})}},
           Json{{"workspace", ws.string()}, {"skills_dirs", Json::array({"/..\0"s})}},
           Json{{"workspace", ws.string()}, {"memory_dir", base.string() + "/..\0"s}},
           Json{{"workspace", ws.string()}, {"python_path", "/usr/bin/python3\0x"s}},
           Json{{"workspace", ws.string()},
                {"project_folders", Json::array({{{"id", "p"}, {"path", proj.string()}}})},
                {"active_project", "p\0/.."s}},
           Json{{"workspace", ws.string()}, {"enabled_skills", Json::array({"docx\0/.."s})}},
       }) {
    auto parsed = config::parse_config_text(cfg.dump());
    ASSERT_FALSE(parsed) << cfg.dump();
    EXPECT_TRUE(parsed.error().starts_with("Недопустимый путь в настройке `")) << parsed.error();
    EXPECT_EQ(parsed.error().find('\0'), std::string::npos);
  }
  EXPECT_TRUE(config::parse_config_text(Json{{"workspace", ws.string()}}.dump()));
}

// The hidden folder's way out takes nothing but an entry of that folder as the system reads it: the
// shapes that once moved a user's file, chmodded the workspace's parent or took the memory are refused.
TEST_F(NulPaths, TheHiddenFolderWayOutRefusesANulAndMovesNothing) {
  const stdfs::path hidden = ws / ".kestrune";
  stdfs::create_directories(hidden / "sessions/S1");
  spit(ws / "userfile.txt", "user's");
  spit(hidden / "memory.md", "notes");
  stdfs::create_directories(ws / "closed");
  const auto before = tree_of(base);
  for (const std::string& below : {"..\0/userfile.txt"s, "..\0/closed"s, "..\0/..\0"s, "memory.md\0x"s,
                                   "sessions/S1\0x/out"s, "..\0"s}) {
    auto r = session::clear_hidden_entry(ws, stdfs::path(hidden.string() + "/" + below));
    expect_nul_refusal(r, fs::shown_name(below));
  }
  EXPECT_EQ(tree_of(base), before);
}

}  // namespace
}  // namespace kestrune
