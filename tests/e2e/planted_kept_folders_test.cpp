// The folders the program keeps in a workspace's hidden folder (the sessions folder, the trash, the
// skills folder), each with something else planted in its place, against a door that writes there
// (deleting a session, which moves what it did not make into the trash; installing a skill). The door
// takes the folder from the judge: it refuses with the very problem the status gives for that folder,
// and the disk is as it was after (nothing written through a link, nothing deleted, a FIFO still a
// FIFO). The program runs as nobody; the test, as root, plants the shapes and looks at the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <map>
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

// A kept folder and the door that writes in it.
struct Folder {
  std::string name;  // below the hidden folder
  std::string kind;  // its problem_places kind, where it has one
  std::string door;  // "session delete" or "skill install"
};

// What stands in the folder's place. `plant` puts it there, moving a folder already made to `aside`
// (which then lies outside the workspace), and gives what the door must leave as it is.
struct Shape {
  std::string name;
  std::function<void(const stdfs::path& place, const stdfs::path& aside)> plant;
};

void PrintTo(const Folder& folder, std::ostream* os) {
  *os << folder.name;
}
void PrintTo(const Shape& shape, std::ostream* os) {
  *os << shape.name;
}

// Every entry below `folder` with its size (-1 for a folder), to compare before and after.
std::map<std::string, long long> tree(const stdfs::path& folder) {
  std::map<std::string, long long> found;
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(folder))) return found;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto st = it->symlink_status();
    found[stdfs::relative(it->path(), folder).string()] =
        stdfs::is_regular_file(st) ? static_cast<long long>(stdfs::file_size(it->path())) : -1;
  }
  return found;
}

void move_aside(const stdfs::path& place, const stdfs::path& aside) {
  stdfs::create_directories(aside.parent_path());
  if (stdfs::exists(stdfs::symlink_status(place)))
    stdfs::rename(place, aside);
  else
    stdfs::create_directories(aside);
}

std::vector<Shape> shapes() {
  return {
      {"a link to a folder outside",
       [](const stdfs::path& place, const stdfs::path& aside) {
         move_aside(place, aside);
         give(aside, kNobody);
         stdfs::create_symlink(aside, place);
       }},
      {"root's 0755 folder",
       [](const stdfs::path& place, const stdfs::path&) {
         stdfs::create_directories(place);
         give(place, 0);
         ::chmod(place.c_str(), 0755);
       }},
      {"a FIFO",
       [](const stdfs::path& place, const stdfs::path& aside) {
         move_aside(place, aside);
         ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
         ::lchown(place.c_str(), kNobody, kNobody);
       }},
      {"a plain file",
       [](const stdfs::path& place, const stdfs::path& aside) {
         move_aside(place, aside);
         write_text(place, "не папка\n");
         give(place, kNobody);
       }},
  };
}

class PlantedKeptFolders : public ::testing::TestWithParam<std::tuple<Folder, Shape>> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can plant another user's entries";
    ::chmod(tmp_.path().c_str(), 0755);
    ws_ = tmp_.path() / "ws";
    stdfs::create_directories(ws_ / ".kestrune");
    give(ws_, kNobody);
  }

  void start(const std::function<void()>& before) {
    LaunchOptions o;
    o.config_text = model_config(server_.base_url(), ws_, {{"onboarding_complete", true}}).dump();
    o.run_as = kNobody;
    o.before_start = [&](const Kestrune&) { before(); };
    app_ = std::make_unique<Kestrune>(std::move(o));
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(app_->pid())).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kNobody);  // root would pass every closed folder
  }

  // The status's problem for the folder at `place`: its problem_places entry of `kind`, or (the trash)
  // its kept_problems entry.
  std::string status_problem(const std::string& kind, const stdfs::path& place) {
    auto status = app_->invoke("get_status");
    EXPECT_TRUE(status.ok) << status.error;
    for (const auto& p : status.value["problem_places"])
      if (p["kind"] == kind) return p["problem"].get<std::string>();
    for (const auto& p : status.value["kept_problems"])
      if (p["place"] == place.string()) return p["problem"].get<std::string>();
    ADD_FAILURE() << "no " << kind << " in " << status.value.dump();
    return {};
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_;
  std::unique_ptr<Kestrune> app_;
};

TEST_P(PlantedKeptFolders, AWriterGetsTheStatussProblemAndTheDiskStaysAsItWas) {
  const auto& [folder, shape] = GetParam();
  const stdfs::path sessions = ws_ / ".kestrune" / "sessions";
  const stdfs::path place = ws_ / ".kestrune" / folder.name;
  const stdfs::path aside = tmp_.path() / "aside" / folder.name;
  std::string id;
  if (folder.door == "skill install") {
    // Planted before the start, so the start's own seeding meets it too.
    start([&] { shape.plant(place, aside); });
  } else {
    start([] {});
    auto made = app_->invoke("session_new");
    ASSERT_TRUE(made.ok) << made.error;
    id = made.value.get<std::string>();
    // A FIFO at the session's title: the delete moves it into the trash, never deletes it.
    ASSERT_EQ(::mkfifo((sessions / (id + ".title")).c_str(), 0600), 0);
    ::lchown((sessions / (id + ".title")).c_str(), kNobody, kNobody);
    shape.plant(place, aside);
  }
  const auto before_place = tree(place), before_aside = tree(aside);

  const std::string problem = status_problem(folder.kind, place);
  ASSERT_FALSE(problem.empty());
  auto answer = folder.door == "skill install"
                    ? app_->invoke("onboarding_finish",
                                   {{"profile", {{"name", "Аня"}, {"domain", "Финансы"}, {"about", ""}}},
                                    {"selected", {"docx"}}})
                    : app_->invoke("session_delete", {{"id", id}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, problem);

  // Nothing written through the link nor into root's folder, nothing deleted; a FIFO is still one.
  EXPECT_EQ(tree(place), before_place);
  EXPECT_EQ(tree(aside), before_aside);
  if (shape.name == "a FIFO") EXPECT_TRUE(stdfs::is_fifo(stdfs::symlink_status(place)));
  if (shape.name == "a link to a folder outside") EXPECT_EQ(stdfs::read_symlink(place), aside);
  if (folder.door == "session delete") {
    // The session stays whole where it was: its file and its title's FIFO.
    const stdfs::path kept =
        folder.name == "sessions" && shape.name != "root's 0755 folder" ? aside : sessions;
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(kept / (id + ".json"))));
    EXPECT_TRUE(stdfs::is_fifo(stdfs::symlink_status(kept / (id + ".title"))));
  } else {
    EXPECT_FALSE(stdfs::exists(ws_ / ".kestrune" / "USER.md"));
  }
  app_->terminate();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantedKeptFolders,
    ::testing::Combine(::testing::Values(Folder{"sessions", "sessions_folder", "session delete"},
                                         Folder{"trash", "trash", "session delete"},
                                         Folder{"skills", "skills_folder", "skill install"}),
                       ::testing::ValuesIn(shapes())),
    [](const auto& info) {
      std::string out;
      for (unsigned char c : std::get<0>(info.param).name + " " + std::get<1>(info.param).name)
        out += std::isalnum(c) ? static_cast<char>(c) : '_';
      return out;
    });

}  // namespace
}  // namespace kestrune::e2e
