// Every writer of an entry the program keeps outside a workspace, against what an ordinary user may have
// put at its name: a link into their own dotfiles (written through, the link kept), and links whose end
// cannot take the write, a FIFO, a link to another user's file (refused with the place, nothing
// replaced). The program runs as nobody; the test, as root, plants the entry and then looks at the disk:
// whether the link is still a link leading where it led, what the file it leads to holds, and that no
// temporary file was left beside either.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/planting.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

constexpr unsigned kNobody = 65534;
const std::string kNotes = "# Память Kestrune — общая\n\n- пишу отчёты по пятницам\n";

// The entry a writer changes, and what it writes there.
enum class Entry { Config, GlobalMemory };

struct Writer {
  std::string name;
  Entry entry;
  std::function<bool(const std::string& text)> wrote;  // whether the file holds what the writer wrote
};

// The shapes planted at the entry's name. `dotfiles` is a folder of the user's own, `roots` one of root's
// (0755); `initial` is the entry's text as the user keeps it.
struct Shape {
  std::string name;
  std::function<stdfs::path(const stdfs::path& entry, const stdfs::path& dotfiles, const stdfs::path& roots,
                            const std::string& initial)>
      plant;  // gives the file the link leads to, or empty when no link stands there
  bool goes_through = false;
};

void PrintTo(const Writer& writer, std::ostream* os) {
  *os << writer.name;
}
void PrintTo(const Shape& shape, std::ostream* os) {
  *os << shape.name;
}

std::string label(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out += std::isalnum(c) ? static_cast<char>(c) : '_';
  return out;
}

std::vector<Writer> writers() {
  const auto holds = [](std::string mark) {
    return [mark](const std::string& text) {
      return text.starts_with(kNotes) && text.find(mark) != std::string::npos;
    };
  };
  return {{"settings save", Entry::Config,
           [](const std::string& text) { return Json::parse(text).value("theme", "") == "dark"; }},
          {"onboarding finish", Entry::Config,
           [](const std::string& text) { return Json::parse(text)["profile"].value("name", "") == "Аня"; }},
          {"memory dialog save", Entry::GlobalMemory, holds("\n- из окна памяти\n")},
          {"model memory save", Entry::GlobalMemory, holds("\n- урок модели _(")}};
}

std::vector<Shape> shapes() {
  const auto link_to = [](const stdfs::path& entry, const stdfs::path& target, const std::string& initial) {
    write_text(target, initial);
    stdfs::remove(entry);
    stdfs::create_symlink(target, entry);
    return target;
  };
  return {
      {"a link into the user's own folder",
       [=](const auto& entry, const auto& dotfiles, const auto&, const auto& initial) {
         return link_to(entry, dotfiles / entry.filename(), initial);
       },
       true},
      {"a link into the user's folder closed to writing",
       [=](const auto& entry, const auto& dotfiles, const auto&, const auto& initial) {
         const auto target = link_to(entry, dotfiles / "closed" / entry.filename(), initial);
         give(dotfiles, kNobody);
         ::chmod(target.parent_path().c_str(), 0500);
         return target;
       }},
      {"a link leading nowhere",
       [](const auto& entry, const auto& dotfiles, const auto&, const auto&) {
         stdfs::remove(entry);
         stdfs::create_symlink(dotfiles / "gone" / entry.filename(), entry);
         return dotfiles / "gone" / entry.filename();
       }},
      {"a link in a circle",
       [](const auto& entry, const auto&, const auto&, const auto&) {
         stdfs::remove(entry);
         stdfs::create_symlink(entry.filename(), entry);
         return stdfs::path();
       }},
      {"a FIFO",
       [](const auto& entry, const auto&, const auto&, const auto&) {
         stdfs::remove(entry);
         EXPECT_EQ(::mkfifo(entry.c_str(), 0600), 0);
         return stdfs::path();
       }},
      {"a link to root's file",
       [=](const auto& entry, const auto&, const auto& roots, const auto& initial) {
         return link_to(entry, roots / entry.filename(), initial);
       }},
  };
}

// The temporary files either writer leaves beside a file it replaces when cut short.
std::vector<std::string> temporaries(const stdfs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(".kestrune-")) found.push_back(e.path().filename().string());
  return found;
}

class PlantedWriters : public ::testing::TestWithParam<std::tuple<Writer, Shape>> {
 protected:
  void SetUp() override {
    ::chmod(tmp_.path().c_str(), 0755);
    ws_ = tmp_.path() / "ws";
    dotfiles_ = tmp_.path() / "dotfiles";
    roots_ = tmp_.path() / "roots";
    stdfs::create_directories(ws_);
    stdfs::create_directories(dotfiles_);
    stdfs::create_directories(roots_);
    give(ws_, kNobody);
  }

  Json config() const { return model_config(server_.base_url(), ws_, {{"onboarding_complete", true}}); }

  // Runs the writer; whether it answered that it wrote, and its text.
  std::pair<bool, std::string> write(const Writer& writer) {
    if (writer.name == "settings save") {
      Json edited = app_->invoke("get_status").value["config"];
      edited["workspace"] = ws_.string();
      edited["theme"] = "dark";
      auto r = app_->invoke("save_config", {{"config", edited}});
      return {r.ok, r.error};
    }
    if (writer.name == "onboarding finish") {
      auto r = app_->invoke("onboarding_finish",
                            {{"profile", {{"name", "Аня"}, {"domain", "Финансы"}, {"about", ""}}},
                             {"selected", Json::array()}});
      return {r.ok, r.error};
    }
    if (writer.name == "memory dialog save") {
      auto read = app_->invoke("memory_read", {{"scope", "global"}});
      const std::string text = read.ok ? read.value["text"].get<std::string>() : "";
      auto r = app_->invoke("memory_save", {{"scope", "global"},
                                            {"text", text + "- из окна памяти\n"},
                                            {"revision", read.ok ? read.value["revision"] : Json("")}});
      return {r.ok, r.error};
    }
    // The model's own memory tool in a run.
    server_.push_chat(fakes::tool_call_reply(
        {{"c1", "memory", Json{{"scope", "global"}, {"action", "save"}, {"text", "урок модели"}}.dump()}}));
    server_.push_chat(fakes::text_reply("Готово."));
    EventStream events(*app_);
    EXPECT_TRUE(events.wait_ready());
    auto started =
        app_->invoke("agent_run", {{"task", "запомни"}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_TRUE(started.ok) << started.error;
    std::string output;
    for (const auto& e : events.wait_run_ends(1))
      if (e["kind"] == "tool_result") output = e["output"].get<std::string>();
    return {output == "запомнил", output};
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_, dotfiles_, roots_;
  std::unique_ptr<Kestrune> app_;
};

TEST_P(PlantedWriters, WriteThroughTheUsersLinkOrReplaceNothing) {
  const auto& [writer, shape] = GetParam();
  const std::string initial = writer.entry == Entry::Config ? config().dump(2) + "\n" : kNotes;
  stdfs::path entry, target;
  LaunchOptions o;
  o.config_text = config().dump();
  o.run_as = kNobody;
  o.before_start = [&](const Kestrune& app) {
    entry = writer.entry == Entry::Config ? app.config_file() : app.config_dir() / "memory" / "MEMORY.md";
    stdfs::create_directories(entry.parent_path());
    write_text(entry, initial);
    target = shape.plant(entry, dotfiles_, roots_, initial);
    // The user's own: the program's folders and the dotfiles (links themselves too); root's stay root's.
    give(app.config_dir(), kNobody);
    give(dotfiles_, kNobody);
  };
  app_ = std::make_unique<Kestrune>(std::move(o));
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(app_->pid())).c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, kNobody);  // root would pass every closed folder

  const stdfs::path led =
      stdfs::is_symlink(stdfs::symlink_status(entry)) ? stdfs::read_symlink(entry) : stdfs::path();
  const auto [wrote, said] = write(writer);
  EXPECT_EQ(wrote, shape.goes_through) << said;
  // The link stays the link the user made, leading where it led; a FIFO stays a FIFO.
  if (!led.empty()) {
    ASSERT_TRUE(stdfs::is_symlink(stdfs::symlink_status(entry))) << entry;
    EXPECT_EQ(stdfs::read_symlink(entry), led);
  }
  if (shape.name == "a FIFO") EXPECT_TRUE(stdfs::is_fifo(stdfs::symlink_status(entry)));
  if (shape.goes_through) {
    EXPECT_TRUE(writer.wrote(read_text(target))) << read_text(target);
    struct stat kept {};
    ASSERT_EQ(::stat(target.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_uid, kNobody);
    if (writer.entry == Entry::Config) EXPECT_EQ(kept.st_mode & 07777, 0600u);
  } else {
    // Refused with the entry's place, never a bare system text; what the link leads to is as it was.
    EXPECT_NE(said.find(entry.string()), std::string::npos) << said;
    EXPECT_EQ(said.find("(os error"), std::string::npos) << said;
    if (!target.empty() && shape.name != "a link leading nowhere") EXPECT_EQ(read_text(target), initial);
    if (shape.name == "a link leading nowhere")
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(target.parent_path())));
  }
  EXPECT_TRUE(temporaries(entry.parent_path()).empty())
      << ::testing::PrintToString(temporaries(entry.parent_path()));
  if (!target.empty())
    EXPECT_TRUE(temporaries(target.parent_path()).empty())
        << ::testing::PrintToString(temporaries(target.parent_path()));
  app_->terminate();
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedWriters,
                         ::testing::Combine(::testing::ValuesIn(writers()), ::testing::ValuesIn(shapes())),
                         [](const auto& info) {
                           return label(std::get<0>(info.param).name + " " + std::get<1>(info.param).name);
                         });

}  // namespace
}  // namespace kestrune::e2e
