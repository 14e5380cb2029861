// Skill packages installed by the real program without a locale (LANG=C, as a headless start on a
// server has it): names in any script, every tar header judged by its type byte, the whole entry
// list checked before anything is written, and a refused or failed install that leaves the skills
// folder as it was so that a retry can succeed.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/store.hpp"

namespace kestrune::e2e {
namespace {

using fakes::pax_record;
using fakes::RawMember;

const char* kUnsafe = "небезопасный файл в пакете навыка";

std::string skill_md(const std::string& id) {
  return "---\nname: " + id + "\ndescription: Навык " + id + "\n---\n# Тело\n";
}

// A name part longer than a ustar name field holds: 90 Cyrillic letters, 180 bytes.
std::string long_word() {
  std::string w;
  for (int i = 0; i < 90; ++i) w += "ж";
  return w;
}

// A package of raw members, SKILL.md first.
std::string package(const std::string& id, std::vector<RawMember> members) {
  members.insert(members.begin(), RawMember{id + "/SKILL.md", skill_md(id)});
  return fakes::gzip_bytes(fakes::raw_tar(members));
}

std::string first_half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

class SkillInstallE2e : public ::testing::Test {
 protected:
  void start() {
    stdfs::create_directories(ws_);
    Json config = model_config(model_.base_url(), ws_);
    config["onboarding_complete"] = false;
    LaunchOptions options;
    options.config_text = config.dump();
    options.env["HOME"] = (tmp_.path() / "home").string();
    options.env["KESTRUNE_STORE_URL"] = store_.base();
    options.env["LANG"] = "C";
    options.env["LC_ALL"] = "C";
    app_ = std::make_unique<Kestrune>(options);
    auto catalog = app_->invoke("onboarding_catalog");
    ASSERT_TRUE(catalog.ok) << catalog.error;
  }
  Envelope finish(const std::string& id) {
    const Json profile = {{"name", "Аня"}, {"domain", "Финансы"}, {"about", ""}};
    return app_->invoke("onboarding_finish", {{"profile", profile}, {"selected", {id}}});
  }
  stdfs::path skills() const { return ws_ / ".kestrune" / "skills"; }
  // Everything below the skills folder, as relative paths.
  std::set<std::string> skills_tree() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(skills()))
      out.insert(stdfs::relative(e.path(), skills()));
    return out;
  }

  fakes::FakeStore store_;
  fakes::ChatServer model_;
  TempDir tmp_;
  stdfs::path ws_ = tmp_.path() / "ws";
  std::unique_ptr<Kestrune> app_;
};

TEST_F(SkillInstallE2e, HostilePackagesChangeNothingAndNamesInAnyScriptInstallWithoutALocale) {
  std::string damaged = fakes::raw_tar({{"dmg/SKILL.md", skill_md("dmg")}, {"dmg/a.md", "x"}});
  damaged[1024 + 5] ^= 0x20;  // the second header's checksum no longer holds
  struct Case {
    std::string id;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"contig", package("contig", {{"contig/c.bin", "x", '7'}}), kUnsafe},
      {"sparse", package("sparse", {{"sparse/s.bin", "x", 'S'}}), kUnsafe},
      {"unknown", package("unknown", {{"unknown/z.bin", "x", 'Z'}}), kUnsafe},
      {"volume", package("volume", {{"volume label", "", 'V'}}), kUnsafe},
      {"global", package("global", {{"pax_global_header", pax_record("comment", "x"), 'g'}}), kUnsafe},
      {"dmg", fakes::gzip_bytes(damaged), "архив пакета повреждён"},
      // A store that serves a package cut short, its record made for the bytes it serves.
      {"cut", first_half(package("cut", {{"cut/a.md", std::string(50000, 'q')}})),
       "пакет навыка повреждён: сжатые данные обрываются"},
      {"stub", package("stub", {}).substr(0, 6), "пакет навыка повреждён: сжатые данные обрываются"},
      {"plain", fakes::make_tar({{"plain/SKILL.md", skill_md("plain")}}), "пакет навыка не сжат gzip"},
      {"longpart",
       package("longpart",
               {{"PaxHeader", pax_record("path", "longpart/" + std::string(300, 'n')), 'x'}, {"n", "x"}}),
       kUnsafe},
      {"fileanddir", package("fileanddir", {{"fileanddir/a", "x"}, {"fileanddir/a/b", "y"}}), kUnsafe},
      {"mdfolder",
       fakes::gzip_bytes(
           fakes::raw_tar({{"mdfolder/SKILL.md/x", "x"}, {"mdfolder/SKILL.md", skill_md("mdfolder")}})),
       kUnsafe},
  };
  for (const auto& c : cases) store_.add_bytes(c.id, "Пакет " + c.id, c.bytes);
  store_.add_bytes(
      "uni", "Юникод",
      package("uni",
              {{"uni/шаблон.docx", "документ"},
               {"PaxHeader", pax_record("path", "uni/Папка с длинным именем/" + long_word() + ".md"), 'x'},
               {"short", "длинное"}}));
  store_.publish();
  start();

  for (const auto& c : cases) {
    auto r = finish(c.id);
    EXPECT_FALSE(r.ok) << c.id;
    EXPECT_EQ(r.error, "Пакет " + c.id + ": " + c.error) << c.id;
    EXPECT_EQ(skills_tree(), std::set<std::string>{})
        << c.id << ": nothing written, no temporary folder left";
  }

  auto done = finish("uni");
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(read_text(skills() / "uni" / "шаблон.docx"), "документ");
  EXPECT_EQ(read_text(skills() / "uni" / "Папка с длинным именем" / (long_word() + ".md")), "длинное");
  EXPECT_EQ(skills_tree(),
            (std::set<std::string>{"uni", "uni/SKILL.md", "uni/шаблон.docx", "uni/Папка с длинным именем",
                                   "uni/Папка с длинным именем/" + long_word() + ".md"}));
  std::vector<std::string> names;
  for (const auto& s : app_->invoke("skills_list").value) names.push_back(s["name"]);
  EXPECT_EQ(names, std::vector<std::string>{"uni"});
}

TEST_F(SkillInstallE2e, AFolderLeftHalfWrittenIsCompletedWithoutTouchingWhatIsThere) {
  store_.add_bytes("half", "Половина",
                   package("half", {{"half/docs/guide.md", "руководство"}, {"half/run.py", "print(1)\n"}}));
  store_.publish();
  // What an earlier install cut short left: a file of the package (edited since) and no SKILL.md,
  // and a file where the package needs a folder.
  write_text(skills() / "half" / "run.py", "print('мой')\n");
  write_text(skills() / "half" / "docs", "мешает");
  start();

  auto refused = finish("half");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Половина: Это не папка (os error 20)");
  EXPECT_EQ(skills_tree(), (std::set<std::string>{"half", "half/docs", "half/run.py"}));

  stdfs::remove(skills() / "half" / "docs");
  auto done = finish("half");
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(read_text(skills() / "half" / "run.py"), "print('мой')\n");
  EXPECT_EQ(read_text(skills() / "half" / "docs" / "guide.md"), "руководство");
  EXPECT_EQ(read_text(skills() / "half" / "SKILL.md"), skill_md("half"));
  EXPECT_EQ(skills_tree(), (std::set<std::string>{"half", "half/SKILL.md", "half/docs", "half/docs/guide.md",
                                                  "half/run.py"}));
}

}  // namespace
}  // namespace kestrune::e2e
