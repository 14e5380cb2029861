// Every command of the page that takes a path, a name in one or an id that names files, driven as the
// page drives it, against texts holding a NUL byte: the system would end the path at the NUL, so
// "..\0" would act as "..". Each is refused with a text that shows the NUL as \x00, nothing on disk
// changes, and no name from beside the workspace reaches the answer. And the hidden folder's way out
// takes back the lossless form its refusals name a place in, so it reaches exactly that entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <map>
#include <memory>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::string_literals;

std::map<std::string, std::string> tree_of(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator();
       ++it) {
    const auto st = it->symlink_status();
    out[it->path().string()] = stdfs::is_regular_file(st) ? read_text(it->path())
                               : stdfs::is_symlink(st)    ? "<link>"
                                                          : "<folder>";
    struct stat raw {};
    if (::lstat(it->path().c_str(), &raw) == 0) out[it->path().string()] += " " + std::to_string(raw.st_mode);
  }
  return out;
}

class NulCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::canonical(tmp_.path());
    ws_ = base_ / "ws";
    p1_ = base_ / "p1";
    write_text(ws_ / "docs/a.txt", "workspace");
    write_text(ws_ / "userfile.txt", "user's");
    stdfs::create_directories(ws_ / "closed");
    write_text(p1_ / "proj-file", "project");
    write_text(base_ / "beside.txt", "outside");
    stdfs::create_directories(base_ / "secret-folder");
    Json cfg = {{"workspace", ws_.string()},
                {"project_folders", Json::array({{{"id", "p1"}, {"path", p1_.string()}}})}};
    LaunchOptions options;
    options.config_text = cfg.dump();
    app_ = std::make_unique<Kestrune>(options);
    auto status = app_->invoke("get_status");
    ASSERT_TRUE(status.ok) << status.error;
    session_ = status.value["session"].get<std::string>();
    hidden_ = ws_ / ".kestrune";
    write_text(hidden_ / "sessions" / session_ / "out/docs/a.txt", "prepared");
    write_text(hidden_ / "memory.md", "notes");
  }

  TempDir tmp_;
  stdfs::path base_, ws_, p1_, hidden_;
  std::string session_;
  std::unique_ptr<Kestrune> app_;
};

TEST_F(NulCommands, EveryCommandThatNamesAPlaceRefusesANulAndChangesNothing) {
  const std::vector<std::string> shapes = {"..\0"s,
                                           "@projects/p1/..\0"s,
                                           "..\0/..\0"s,
                                           "docs/a.txt\0x"s,
                                           "..\0/..\0/..\0/..\0/..\0/outside/deep"s,
                                           ws_.string() + "/..\0"s,
                                           "docs/a.txt\0"s};
  using Args = std::function<Json(const std::string&)>;
  // A session's id with the shape in its middle: the system would read the file name only up to the NUL.
  auto inside_id = [&](const std::string& p) { return session_.substr(0, 8) + p + session_.substr(8); };
  // A configuration the page saves, with the shape in one of the values that become paths.
  auto config_with = [&](const char* key, const Json& value) {
    Json cfg = {{"workspace", ws_.string()},
                {"project_folders", Json::array({{{"id", "p1"}, {"path", p1_.string()}}})}};
    cfg[key] = value;
    return Json{{"config", cfg}};
  };
  const std::vector<std::pair<std::string, Args>> commands = {
      {"file_text",
       [](const std::string& p) {
         return Json{{"rel", p}};
       }},
      {"file_abs",
       [](const std::string& p) {
         return Json{{"rel", p}};
       }},
      {"file_open",
       [](const std::string& p) {
         return Json{{"rel", p}};
       }},
      // An entry as the review lists it, which is taken as those very names.
      {"file_text",
       [&](const std::string& p) {
         return Json{{"rel", p}, {"scope", session_}, {"listed", true}};
       }},
      {"file_reveal",
       [](const std::string& p) {
         return Json{{"rel", p}};
       }},
      {"file_browser",
       [](const std::string& p) {
         return Json{{"rel", p}};
       }},
      {"file_text",
       [&](const std::string& p) {
         return Json{{"rel", "docs/a.txt"}, {"scope", session_ + p}};
       }},
      {"open_path",
       [&](const std::string& p) {
         return Json{{"path", ws_.string() + "/" + p}};
       }},
      {"review_list",
       [&](const std::string& p) {
         return Json{{"scope", session_ + p}};
       }},
      {"review_reject",
       [](const std::string& p) {
         return Json{{"items", Json::array({p})}};
       }},
      {"review_accept",
       [](const std::string& p) {
         return Json{{"items", Json::array({p})}};
       }},
      {"review_reject",
       [&](const std::string& p) {
         return Json{{"items", Json::array({"docs/a.txt"})}, {"scope", session_ + p}};
       }},
      {"browse_folder",
       [&](const std::string& p) {
         return Json{{"path", ws_.string() + "/" + p}};
       }},
      {"missing_folders",
       [&](const std::string& p) {
         return Json{{"path", ws_.string() + "/" + p + "/new"}};
       }},
      {"make_folders",
       [&](const std::string& p) {
         return Json{{"path", ws_.string() + "/" + p + "/new"}};
       }},
      {"make_folder",
       [&](const std::string& p) {
         return Json{{"path", ws_.string() + "/" + p}, {"name", "new"}};
       }},
      {"make_folder",
       [&](const std::string& p) {
         return Json{{"path", ws_.string()}, {"name", p}};
       }},
      {"session_open",
       [&](const std::string& p) {
         return Json{{"id", session_ + p}};
       }},
      {"session_rename",
       [&](const std::string& p) {
         return Json{{"id", session_ + p}, {"title", "t"}};
       }},
      {"session_pin",
       [&](const std::string& p) {
         return Json{{"id", session_ + p}, {"pinned", true}};
       }},
      {"session_archive",
       [&](const std::string& p) {
         return Json{{"id", session_ + p}, {"archived", true}};
       }},
      {"session_delete",
       [&](const std::string& p) {
         return Json{{"id", session_ + p}};
       }},
      {"session_log",
       [&](const std::string& p) {
         return Json{{"id", session_ + p}};
       }},
      {"session_open",
       [&](const std::string& p) {
         return Json{{"id", inside_id(p)}};
       }},
      {"session_delete",
       [&](const std::string& p) {
         return Json{{"id", inside_id(p)}};
       }},
      {"session_rename",
       [&](const std::string& p) {
         return Json{{"id", inside_id(p)}, {"title", "t"}};
       }},
      {"session_log",
       [&](const std::string& p) {
         return Json{{"id", inside_id(p)}};
       }},
      {"review_list",
       [&](const std::string& p) {
         return Json{{"scope", inside_id(p)}};
       }},
      {"file_reveal",
       [&](const std::string& p) {
         return Json{{"rel", "docs/a.txt"}, {"scope", inside_id(p)}};
       }},
      {"project_select",
       [](const std::string& p) {
         return Json{{"project", "p1" + p}};
       }},
      {"agent_run",
       [](const std::string& p) {
         return Json{{"task", "hi"}, {"attachments", Json::array({p})}, {"mode", "ask"}};
       }},
      {"hidden_entry_clear",
       [&](const std::string& p) {
         return Json{{"path", hidden_.string() + "/" + p}};
       }},
      {"hidden_entry_clear",
       [&](const std::string& p) {
         return Json{{"path", (hidden_ / "sessions").string() + "/" + session_ + p + "/out"}};
       }},
      {"hidden_entry_clear",
       [&](const std::string& p) {
         return Json{{"path", (hidden_ / "memory.md").string() + p}};
       }},
      {"save_config",
       [&](const std::string& p) {
         return Json{{"config", {{"workspace", ws_.string() + "/" + p}}}};
       }},
      {"save_config",
       [&](const std::string& p) {
         return config_with("project_folders",
                            Json::array({{{"id", "p1"}, {"path", p1_.string() + "/" + p}}}));
       }},
      {"save_config",
       [&](const std::string& p) {
         return config_with("project_folders", Json::array({{{"id", "p1" + p}, {"path", p1_.string()}}}));
       }},
      {"save_config", [&](const std::string& p) { return config_with("active_project", "p1" + p); }},
      {"save_config",
       [&](const std::string& p) {
         return config_with("skills_dirs", Json::array({ws_.string() + "/" + p}));
       }},
      {"save_config",
       [&](const std::string& p) { return config_with("memory_dir", ws_.string() + "/" + p); }},
      {"save_config",
       [&](const std::string& p) { return config_with("python_path", "/usr/bin/python3" + p); }},
      {"save_config",
       [&](const std::string& p) { return config_with("enabled_skills", Json::array({"docx" + p})); }},
      // A skill's id names its folder and is kept among the enabled skills, where a later start would
      // refuse it and lose the whole configuration (an installed skill's SKILL.md may give such a name).
      {"onboarding_finish",
       [](const std::string& p) {
         return Json{{"profile", {{"name", "a"}, {"domain", "b"}, {"about", "c"}}},
                     {"selected", Json::array({"docx" + p})}};
       }},
  };
  const auto before = tree_of(base_);
  const Json config_before = Json::parse(read_text(app_->config_file()));
  for (const auto& [name, args] : commands) {
    for (const std::string& shape : shapes) {
      const Json sent = args(shape);
      SCOPED_TRACE(name + " " + sent.dump());
      auto r = app_->invoke(name, sent);
      ASSERT_FALSE(r.ok) << r.value.dump();
      EXPECT_EQ(r.error.find('\0'), std::string::npos) << r.error;
      if (name.find("folder") != std::string::npos) {
        // The folder browser's own words for a typed path or a folder name it cannot take.
        EXPECT_TRUE(r.error == "В пути есть недопустимый символ." ||
                    r.error == "В имени папки есть недопустимый символ." ||
                    r.error == "В имени папки не может быть «/».")
            << r.error;
      } else {
        EXPECT_NE(r.error.find("\\x00"), std::string::npos) << r.error;
        EXPECT_NE(r.error.find("нулевой байт"), std::string::npos) << r.error;
      }
      for (const char* outside : {"beside.txt", "secret-folder", "proj-file", "userfile.txt"})
        EXPECT_EQ(r.error.find(outside), std::string::npos) << r.error;
    }
  }
  // The import answers each file on its own: the one with a NUL is refused, whole and visible.
  auto imported =
      app_->invoke("import_files", {{"paths", Json::array({ws_.string() + "/..\0/beside.txt"s})}});
  ASSERT_TRUE(imported.ok) << imported.error;
  EXPECT_EQ(imported.value["files"], Json::array());
  ASSERT_EQ(imported.value["errors"].size(), 1u);
  EXPECT_TRUE(imported.value["errors"][0].get<std::string>().starts_with("Недопустимый путь: "));

  EXPECT_EQ(tree_of(base_), before);
  EXPECT_EQ(Json::parse(read_text(app_->config_file())), config_before);
  EXPECT_FALSE(stdfs::exists(hidden_ / "trash"));
}

// A NUL written as an escape (\x00, in either case of its digits) is refused by every command that reads
// a name the program showed, never dropped and never read as a separator; a pasted file whose name holds
// a NUL is refused, not saved under the name without it.
TEST_F(NulCommands, AnEscapedNulIsRefusedWhereverAShownNameComesBack) {
  const std::vector<std::string> shapes = {"..\\x00", "docs/a.txt\\x00x", "w\\x00.txt", "..\\x00/..\\x00/outside"};
  using Args = std::function<Json(const std::string&)>;
  const std::vector<std::pair<std::string, Args>> commands = {
      {"file_text",
       [](const std::string& p) {
         return Json{{"rel", p}};
       }},
      {"file_abs",
       [](const std::string& p) {
         return Json{{"rel", p}};
       }},
      {"file_open",
       [](const std::string& p) {
         return Json{{"rel", p}};
       }},
      {"file_reveal",
       [](const std::string& p) {
         return Json{{"rel", p}};
       }},
      {"file_text",
       [&](const std::string& p) {
         return Json{{"rel", p}, {"listed", true}};
       }},
      {"file_abs",
       [&](const std::string& p) {
         return Json{{"rel", p}, {"listed", true}};
       }},
      {"open_path",
       [&](const std::string& p) {
         return Json{{"path", ws_.string() + "/" + p}};
       }},
      {"review_accept",
       [](const std::string& p) {
         return Json{{"items", Json::array({p})}};
       }},
      {"review_reject",
       [](const std::string& p) {
         return Json{{"items", Json::array({p})}};
       }},
      {"hidden_entry_clear",
       [&](const std::string& p) {
         return Json{{"path", hidden_.string() + "/" + p}};
       }},
  };
  const auto before = tree_of(base_);
  for (const auto& [name, args] : commands) {
    for (const std::string& shape : shapes) {
      const Json sent = args(shape);
      SCOPED_TRACE(name + " " + sent.dump());
      auto r = app_->invoke(name, sent);
      ASSERT_FALSE(r.ok) << r.value.dump();
      // Every command says why, review's and the listed address's too (with the reader's own words,
      // not as an address that no longer waits).
      EXPECT_NE(r.error.find("нулевой байт"), std::string::npos) << r.error;
      if (name.starts_with("review_") || sent.contains("listed")) {
        EXPECT_EQ(r.error,
                  "Недопустимый путь: " + shape +
                      " — в пути нулевой байт (\\x00): система прочла бы путь только до него, поэтому "
                      "такой путь не принимается");
      }
    }
  }
  EXPECT_EQ(tree_of(base_), before);
  auto pasted = app_->invoke("import_bytes", {{"name", "p\0.txt"s}, {"data", Json::array({104, 105})}});
  ASSERT_FALSE(pasted.ok) << pasted.value.dump();
  EXPECT_TRUE(pasted.error.starts_with("Недопустимое имя файла: p\\x00.txt — в пути нулевой байт")) << pasted.error;
  EXPECT_FALSE(stdfs::exists(ws_ / "inbox"));
  // A lower-case escape is the byte it names.
  write_text(ws_ / "low\xff.txt", "byte name");
  EXPECT_EQ(app_->invoke("file_text", {{"rel", "low\\xff.txt"}}).value, "byte name");
}

// A configuration file whose value that becomes a path holds a NUL, as the program reads it at start:
// the whole file is refused, the status says which setting and shows the NUL as \x00, the program runs
// on the defaults (no folder of the file is used, so nothing there is listed), and the file stays as it was.
TEST(NulConfigAtStart, AValueThatBecomesAPathWithANulIsSaidAndNoFolderOfItIsUsed) {
  TempDir tmp;
  const stdfs::path base = stdfs::canonical(tmp.path());
  const stdfs::path ws = base / "ws";
  write_text(ws / "docs/a.txt", "workspace");
  write_text(base / "beside.txt", "outside");
  const Json project = {{"id", "p1"}, {"path", base.string()}};
  const std::vector<std::pair<std::string, Json>> rows = {
      {"workspace", {{"workspace", ws.string() + "/..\0"s}}},
      {"workspace", {{"workspace", ws.string() + "\0"s}}},
      {"project_folders.path",
       {{"workspace", ws.string()},
        {"project_folders", Json::array({{{"id", "p1"}, {"path", base.string() + "/..\0"s}}})}}},
      {"project_folders.id",
       {{"workspace", ws.string()},
        {"project_folders", Json::array({{{"id", "p1\0/.."s}, {"path", base.string()}}})}}},
      {"active_project",
       {{"workspace", ws.string()},
        {"project_folders", Json::array({project})},
        {"active_project", "p1\0"s}}},
      {"skills_dirs", {{"workspace", ws.string()}, {"skills_dirs", Json::array({base.string() + "/..\0"s})}}},
      {"memory_dir", {{"workspace", ws.string()}, {"memory_dir", base.string() + "/..\0"s}}},
      {"python_path", {{"workspace", ws.string()}, {"python_path", "/usr/bin/python3\0x"s}}},
      {"enabled_skills", {{"workspace", ws.string()}, {"enabled_skills", Json::array({"docx\0/.."s})}}},
  };
  // Every row's program starts at once, each with its own folders: what is checked is what the start
  // made of the file, not the interpreter's detection, which is not waited for.
  std::vector<std::future<std::unique_ptr<Kestrune>>> starts;
  for (const auto& row : rows) {
    starts.push_back(std::async(std::launch::async, [cfg = row.second] {
      LaunchOptions options;
      options.config_text = cfg.dump();
      options.wait_for_python = false;
      return std::make_unique<Kestrune>(options);
    }));
  }
  std::vector<std::unique_ptr<Kestrune>> apps;
  for (auto& started : starts) apps.push_back(started.get());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [field, cfg] = rows[i];
    Kestrune& app = *apps[i];
    SCOPED_TRACE(cfg.dump());
    auto status = app.invoke("get_status");
    ASSERT_TRUE(status.ok) << status.error;
    ASSERT_TRUE(status.value["config_problem"].is_string()) << status.value.dump();
    const std::string problem = status.value["config_problem"].get<std::string>();
    EXPECT_NE(problem.find("Недопустимый путь в настройке `" + field + "`"), std::string::npos) << problem;
    EXPECT_NE(problem.find("\\x00"), std::string::npos) << problem;
    EXPECT_EQ(problem.find('\0'), std::string::npos) << problem;
    EXPECT_EQ(problem.find("beside.txt"), std::string::npos) << problem;
    auto listed = app.invoke("file_text", {{"rel", "docs/a.txt"}});
    EXPECT_FALSE(listed.ok) << listed.value.dump();
    EXPECT_EQ(read_text(app.config_file()), cfg.dump());
  }
  apps.clear();
  EXPECT_FALSE(stdfs::exists(ws / ".kestrune"));
}

// The way out takes the place as the refusal wrote it: a byte that is not UTF-8 as \xHH and a backslash
// as \\, so it moves exactly the entry named, and never one whose name merely looks alike. What the
// program can use stays, said so.
TEST_F(NulCommands, TheHiddenFolderWayOutReachesExactlyTheEntryItsRefusalNamed) {
  const stdfs::path skills = hidden_ / "skills";
  stdfs::create_directories(skills);
  stdfs::create_directory_symlink(base_ / "secret-folder", skills / "sk\xff");
  stdfs::create_directory_symlink(base_ / "secret-folder", skills / "sk\xfe");
  stdfs::create_directory_symlink(base_ / "secret-folder", skills / "back\\slash");
  stdfs::create_directory_symlink(base_ / "secret-folder", skills / "back");

  auto clear = [&](const std::string& lossless) {
    return app_->invoke("hidden_entry_clear", {{"path", lossless}});
  };
  auto r = clear(skills.string() + "/sk\\xFF");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(skills / "sk\xff")));
  EXPECT_TRUE(stdfs::is_symlink(skills / "sk\xfe"));
  r = clear(skills.string() + "/back\\\\slash");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(skills / "back\\slash")));
  EXPECT_TRUE(stdfs::is_symlink(skills / "back"));
  // A lone backslash separates: "back\slash" is "slash" through the link "back", which is not followed.
  EXPECT_FALSE(clear(skills.string() + "/back\\slash").ok);
  EXPECT_TRUE(stdfs::is_symlink(skills / "back"));
  EXPECT_FALSE(clear(skills.string() + "/sk\\x00").ok);
  EXPECT_TRUE(stdfs::is_symlink(skills / "sk\xfe"));
  EXPECT_TRUE(stdfs::is_directory(base_ / "secret-folder"));
  // The way out reads its path as every shown name is read back: a lower-case escape is the same byte.
  r = clear(skills.string() + "/sk\\xfe");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(skills / "sk\xfe")));
  EXPECT_TRUE(stdfs::is_directory(base_ / "secret-folder"));

  // Entries the program uses as they are: refused, and left where they are.
  write_text(hidden_ / "USER.md", "profile");
  for (const stdfs::path& healthy : {hidden_ / "memory.md", hidden_ / "USER.md", hidden_ / "sessions"}) {
    SCOPED_TRACE(healthy.string());
    auto kept = clear(healthy.string());
    ASSERT_FALSE(kept.ok);
    EXPECT_NE(kept.error.find("убирать нечего"), std::string::npos) << kept.error;
    EXPECT_TRUE(stdfs::exists(healthy));
  }
  EXPECT_EQ(read_text(hidden_ / "memory.md"), "notes");
}

}  // namespace
}  // namespace kestrune::e2e
