// Skill packages against a loopback store: the download and its refusals, the cache, the strict
// reading of the archive and the writing of the skill's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/store.hpp"
#include "skill_store/install.hpp"
#include "skill_store/package.hpp"
#include "skill_store/starter_texts.hpp"
#include "test_support.hpp"

namespace kestrune::skill_store {
namespace {

using fakes::TarEntry;
using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;
namespace stdfs = std::filesystem;
using Kind = TarEntry::Kind;

// One message shared by every member whose path, type or size the reader refuses.
const char* kUnsafe = "небезопасный файл в пакете навыка";
// Expected both for changed bytes and for a body one byte short, so a short body that is not cut
// off early is reported as a digest mismatch.
const char* kMismatch = "контрольная сумма пакета не совпала — повторите загрузку";

// Front matter whose name equals the id; the reader compares this name with the catalog id,
// ignoring ASCII case.
std::string skill_md(const std::string& id) { return "---\nname: " + id + "\ndescription: Навык " + id + "\n---\n# Тело\n"; }

// Four files under the id folder, including a nested folder and Cyrillic names, with no folder
// entries, which the reader would refuse.
std::vector<TarEntry> good(const std::string& id) {
  return {{id + "/SKILL.md", skill_md(id)},
          {id + "/docs/guide.md", "# Руководство\n"},
          {id + "/run.py", "print(1)\n"},
          {id + "/шаблоны/Отчёт.md", "шаблон\n"}};
}

// A single ustar header and its data, for names libarchive's writer would not produce as given.
std::string raw_tar_file(const std::string& name, const std::string& data) {
  // One 512-byte header block; the name goes in the first 100 bytes, and a longer name is cut at
  // 100.
  std::string h(512, '\0');
  name.copy(h.data(), std::min<std::size_t>(name.size(), 100));
  // The mode, uid and gid fields are each 8 bytes of octal digits ending in NUL.
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  // The size field holds 11 octal digits and a NUL in 12 bytes.
  std::snprintf(h.data() + 124, 12, "%011o", static_cast<unsigned>(data.size()));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  // Type byte '0' marks a regular file.
  h[156] = '0';
  // The magic "ustar" with its NUL, then version "00", at offset 257.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum is the byte sum taken while its own 8-byte field holds blanks; the six digits and
  // NUL written afterwards leave byte 155 as a blank.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  // Pads the data to a whole block: 1 byte of data gets 511 bytes of padding, and 512 bytes get
  // none.
  std::string out = h + data + std::string((512 - data.size() % 512) % 512, '\0');
  // Two zero blocks end the archive.
  return out + std::string(1024, '\0');
}

// A loopback store, the environment pointing the program at it, and a temporary folder. env must
// follow fake, because its initializer reads fake.base().
struct Store {
  fakes::FakeStore fake;
  ScopedEnv env{"KESTRUNE_STORE_URL", fake.base()};
  TempDir dir;
  stdfs::path skills() const { return dir / "skills"; }
  stdfs::path ws() const { return dir / "ws"; }
  // The same path that skill_cache_dir gives for the workspace in the CacheFileNames test.
  stdfs::path cache() const { return ws() / ".kestrune" / "skill-cache"; }
  // The workspace is the user's folder, there before anything is installed into it.
  Store() {
    stdfs::create_directories(skills());
    stdfs::create_directories(ws());
  }
  // Counts only requests under the package path, so other requests to the fake never count as
  // downloads.
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.server.requests()) n += r.path.starts_with("/store/skills/packages/") ? 1 : 0;
    return n;
  }
};

TEST(SkillPackage, InstallsFromTheStoreThenFromTheCacheWritingOnlyWhatIsMissing) {
  // Names are UTF-8 whatever the locale; the program runs under the user's, the tests under "C".
  std::string old_locale = std::setlocale(LC_ALL, nullptr);
  // Under "C" the Cyrillic names would be read under a different encoding; C.UTF-8 matches how
  // users run the program.
  std::setlocale(LC_ALL, "C.UTF-8");
  // Puts the saved locale back on every exit, including a failed ASSERT.
  struct Restore {
    std::string locale;
    ~Restore() { std::setlocale(LC_ALL, locale.c_str()); }
  } restore{old_locale};
  Store s;
  // Builds the package from the entries and returns its catalog record, with URL, digest and size.
  auto rec = s.fake.add("report", "Отчёты", good("report"));
  ASSERT_TRUE(install_skill_package(rec, s.ws(), s.skills()));
  EXPECT_EQ(slurp(s.skills() / "report" / "SKILL.md"), skill_md("report"));
  EXPECT_EQ(slurp(s.skills() / "report" / "docs" / "guide.md"), "# Руководство\n");
  EXPECT_EQ(slurp(s.skills() / "report" / "шаблоны" / "Отчёт.md"), "шаблон\n");
  // Cached packages are named by their digest.
  const stdfs::path cached = s.cache() / "packages" / (rec.package->sha256 + ".tar.gz");
  EXPECT_EQ(stdfs::file_size(cached), rec.package->size);
  // The temporary download name comes from download_temp_name and must be gone after success.
  EXPECT_FALSE(stdfs::exists(s.cache() / "packages" / (rec.package->sha256 + ".tar.download-tmp")));
  auto requests = s.fake.server.requests();
  // Exactly one request, sent without an Authorization header.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Authorization"));

  // The user's edit stays; a removed file comes back; the cache answers without the network.
  testing::spit(s.skills() / "report" / "run.py", "print('мой')\n");
  stdfs::remove(s.skills() / "report" / "docs" / "guide.md");
  // Installing again keeps existing files, rewrites only the missing one, and reads from the
  // cache, so the request count stays at 1.
  ASSERT_TRUE(install_skill_package(rec, s.ws(), s.skills()));
  EXPECT_EQ(slurp(s.skills() / "report" / "run.py"), "print('мой')\n");
  EXPECT_EQ(slurp(s.skills() / "report" / "docs" / "guide.md"), "# Руководство\n");
  EXPECT_EQ(s.package_requests(), 1u);

  // A cached copy of the right size but other bytes is replaced by a fresh download.
  std::string wrong(rec.package->size, 'x');
  testing::spit(cached, wrong);
  stdfs::remove_all(s.skills() / "report");
  ASSERT_TRUE(install_skill_package(rec, s.ws(), s.skills()));
  // The second request shows the bad copy was fetched again, and the digest check afterwards shows
  // it was replaced.
  EXPECT_EQ(s.package_requests(), 2u);
  EXPECT_EQ(sha256_hex(slurp(cached)), rec.package->sha256);
}

TEST(SkillPackage, RefusesBadAnswersAndTamperedPackagesLeavingNothing) {
  struct Case {
    const char* what;
    std::function<fakes::Reply(const std::string& bytes)> reply;
    std::string error;
  };
  // A reply with the gzip content type and the given bytes as its single piece.
  auto body = [](std::string b) {
    fakes::Reply r;
    r.content_type = "application/gzip";
    r.pieces = {std::move(b)};
    return r;
  };
  // A redirect is not followed. Errors 404 and 500 share one message. A body longer than the
  // catalog size is refused as too big.
  const std::vector<Case> cases = {
      {"redirect", [](const std::string&) { return fakes::redirect_reply(302, "http://127.0.0.1:1/x"); },
       "хранилище навыков вернуло неожиданный ответ"},
      {"not found", [](const std::string&) { return fakes::error_reply(404, "нет"); },
       "не удалось скачать навыки. Проверьте интернет и повторите"},
      {"server error", [](const std::string&) { return fakes::error_reply(500, "сбой"); },
       "не удалось скачать навыки. Проверьте интернет и повторите"},
      {"one byte more", [&](const std::string& b) { return body(b + "x"); }, "слишком большой ответ хранилища навыков"},
      {"one byte less", [&](const std::string& b) { return body(b.substr(1)); }, kMismatch},
      {"tampered", [&](const std::string& b) {
         std::string t = b;
         // Flips the lowest bit of the middle byte, keeping the length.
         t[t.size() / 2] ^= 1;
         return body(t);
       }, kMismatch},
      {"cut off", [&](const std::string& b) {
         fakes::Reply r = body(b.substr(0, b.size() / 2));
         // drop makes the fake end the reply early; the expected error is the one for an
         // interrupted download.
         r.drop = true;
         return r;
       }, "загрузка навыков прервана"},
  };
  for (const auto& c : cases) {
    // A fresh store and folder for each case, so no cache or folder carries over between cases.
    Store s;
    std::string bytes = fakes::make_package(good("report"));
    auto rec = s.fake.add_bytes("report", "Отчёты", bytes);
    // Replaces the fake's reply for this package's path with the case's reply.
    s.fake.server.set_default("GET", fakes::package_path(rec), c.reply(bytes));
    auto r = install_skill_package(rec, s.ws(), s.skills());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // A refused download leaves neither a skill folder nor a cached package.
    EXPECT_FALSE(stdfs::exists(s.skills() / "report")) << c.what;
    EXPECT_FALSE(stdfs::exists(s.cache() / "packages" / (rec.package->sha256 + ".tar.gz"))) << c.what;
  }

  // No store at all.
  Store s;
  auto rec = s.fake.add("report", "Отчёты", good("report"));
  auto dead = rec;
  // Port 1 on loopback, where the connection is expected to fail; this gives the same message as a
  // 404.
  dead.package->url = "http://127.0.0.1:1/store/skills/packages/" + rec.package->sha256 + ".tar.gz";
  EXPECT_EQ(install_skill_package(dead, s.ws(), s.skills()).error(),
            "не удалось скачать навыки. Проверьте интернет и повторите");
}

// read_package_archive takes the package bytes and the skill id; every member must lie under the
// id's folder.
TEST(SkillPackage, ReadsOnlySafeArchives) {
  const std::string md = skill_md("s");
  // Puts SKILL.md first, then the case's members.
  auto with = [&](std::vector<TarEntry> extra) {
    std::vector<TarEntry> e = {{"s/SKILL.md", md}};
    e.insert(e.end(), extra.begin(), extra.end());
    return fakes::make_package(e);
  };
  struct Case {
    const char* what;
    std::string archive;
    std::string error;  // empty: accepted
  };
  std::vector<TarEntry> many;
  // 2047 files plus SKILL.md make 2048 members, the limit; too_many has 2049.
  for (int i = 0; i < 2047; ++i) many.push_back({"s/f" + std::to_string(i), "x"});
  std::vector<TarEntry> too_many = many;
  too_many.push_back({"s/extra", "x"});
  // 31 × 2097152 + (2097152 − md.size()) + md.size() = 32 × 2097152 = 67108864 bytes, exactly 64
  // MiB.
  std::vector<TarEntry> big;  // 32 files of 2 MiB: exactly 64 MiB with SKILL.md taking one byte off
  for (int i = 0; i < 31; ++i) big.push_back({"s/big" + std::to_string(i), std::string(2097152, 'z')});
  big.push_back({"s/last", std::string(2097152 - md.size(), 'z')});
  std::vector<TarEntry> bigger = big;
  // One more byte makes 67108865, over the total.
  bigger.back().data += "z";
  // Refused: folder entries, paths outside s, empty, dot or dot-dot parts, colons, backslashes,
  // trailing dots or blanks, names equal apart from case (ASCII or Cyrillic), and any non-file
  // member. A file may hold up to 2097152 bytes. Lower-case skill.md counts as SKILL.md, but only
  // directly under s.
  const std::vector<Case> cases = {
      {"good", with({{"s/docs/a.md", "a"}, {"s/Файл отчёта.md", "ф"}}), ""},
      {"folder entry", fakes::make_package({{"s", "", Kind::Folder}, {"s/SKILL.md", md}}), kUnsafe},
      {"file at the top", with({{"top.md", "x"}}), kUnsafe},
      {"other top folder", with({{"t/a.md", "x"}}), kUnsafe},
      {"absolute", with({{"/s/a.md", "x"}}), kUnsafe},
      {"dot part", with({{"s/./a", "x"}}), kUnsafe},
      {"dot-dot part", with({{"s/../a", "x"}}), kUnsafe},
      {"escape", with({{"s/../../etc/x", "x"}}), kUnsafe},
      {"empty part", with({{"s//a", "x"}}), kUnsafe},
      {"colon", with({{"s/a:b", "x"}}), kUnsafe},
      {"trailing dot", with({{"s/a.", "x"}}), kUnsafe},
      {"trailing blank", with({{"s/a ", "x"}}), kUnsafe},
      {"backslash", with({{"s/a\\b", "x"}}), kUnsafe},
      {"case repeat", with({{"s/Readme.md", "1"}, {"s/README.md", "2"}}), kUnsafe},
      {"Cyrillic case repeat", with({{"s/Отчёт.md", "1"}, {"s/ОТЧЁТ.md", "2"}}), kUnsafe},
      {"symbolic link", with({{"s/l", "", Kind::Symlink, "/etc/passwd"}}), kUnsafe},
      {"hard link", with({{"s/h", "", Kind::Hardlink, "s/SKILL.md"}}), kUnsafe},
      {"device", with({{"s/d", "", Kind::Device}}), kUnsafe},
      {"fifo", with({{"s/p", "", Kind::Fifo}}), kUnsafe},
      {"file of 2 MiB", with({{"s/a", std::string(2097152, 'a')}}), ""},
      {"file of 2 MiB and a byte", with({{"s/a", std::string(2097153, 'a')}}), kUnsafe},
      {"2048 files", with(many), ""},
      {"2049 files", with(too_many), "пакет навыка слишком большой"},
      {"64 MiB in all", with(big), ""},
      {"64 MiB and a byte", with(bigger), "пакет навыка слишком большой"},
      {"no SKILL.md", fakes::make_package({{"s/a.md", "x"}}), "в пакете отсутствует SKILL.md"},
      {"empty archive", fakes::make_package({}), "в пакете отсутствует SKILL.md"},
      {"lower-case skill.md", fakes::make_package({{"s/skill.md", md}}), ""},
      {"SKILL.md deeper only", fakes::make_package({{"s/docs/SKILL.md", md}}), "в пакете отсутствует SKILL.md"},
      {"name not UTF-8", fakes::gzip_bytes(raw_tar_file("s/\xff.md", "x")), "неверный путь навыка"},
      {"not compressed", fakes::make_tar({{"s/SKILL.md", md}}), "пакет навыка не сжат gzip"},
      {"SKILL.md naming another skill", fakes::make_package({{"s/SKILL.md", skill_md("other")}}),
       "имя навыка в SKILL.md пакета не совпадает с его ID в каталоге"},
      {"lower-case skill.md naming another skill", fakes::make_package({{"s/skill.md", skill_md("other")}}),
       "имя навыка в SKILL.md пакета не совпадает с его ID в каталоге"},
      {"SKILL.md naming it in other ASCII case", fakes::make_package({{"s/SKILL.md", skill_md("S")}}), ""},
      {"SKILL.md without a name", fakes::make_package({{"s/SKILL.md", "# Только текст\n"}}), ""},
  };
  for (const auto& c : cases) {
    auto r = read_package_archive(c.archive, "s");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // A cut or broken gzip stream is a damaged package, said so whatever the point of the cut; only
  // bytes that do not start as gzip at all are "not compressed".
  std::string whole = with({{"s/a.md", std::string(100000, 'q')}});
  // A cut stream and a broken stream give two different messages.
  const std::string cut = "пакет навыка повреждён: сжатые данные обрываются";
  const std::string broken = "пакет навыка повреждён: сжатые данные испорчены";
  std::string bad_flags = whole;
  // Byte 3 of a gzip header is its flags byte.
  bad_flags[3] = '\xe0';  // flag bits no gzip writer sets
  // Cuts at 2, 9 and 10 bytes fall inside or at the end of the gzip header, and all count as a
  // cut, like cuts later in the stream.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {whole.substr(0, 2), cut},
      {whole.substr(0, 9), cut},
      {whole.substr(0, 10), cut},
      {whole.substr(0, 100), cut},
      {whole.substr(0, whole.size() / 2), cut},
      {bad_flags, broken},
      {"\x1f\x8b garbage", broken},
  };
  for (const auto& [bytes, error] : damaged) {
    auto r = read_package_archive(bytes, "s");
    ASSERT_FALSE(r) << bytes.size();
    EXPECT_EQ(r.error(), error) << bytes.size();
  }
  // One byte is too short to count as the start of gzip, so it is "not compressed", while two
  // bytes already count as a cut stream.
  EXPECT_EQ(read_package_archive("\x1f", "s").error(), "пакет навыка не сжат gzip");
}

TEST(SkillPackage, JudgesEveryHeaderByItsTypeByteAndReadsNamesAsRecorded) {
  using fakes::pax_record;
  using fakes::RawMember;
  const std::string md = skill_md("s");
  // SKILL.md, then the members under test, as raw ustar headers in a gzip stream.
  auto with = [&](std::vector<RawMember> extra) {
    std::vector<RawMember> m = {{"s/SKILL.md", md}};
    m.insert(m.end(), extra.begin(), extra.end());
    return fakes::gzip_bytes(fakes::raw_tar(m));
  };
  // Longer than the 100-byte ustar name field, so it can only arrive through a pax path or a GNU
  // long name.
  const std::string long_name = "s/" + std::string(120, 'd') + "/файл.md";
  // A single path part of 256 bytes, one over the 255 accepted.
  const std::string too_long_part = "s/" + std::string(256, 'n');
  std::string damaged = fakes::raw_tar({{"s/SKILL.md", md}, {"s/a.md", "x"}});
  // SKILL.md's header and its short data fill blocks 0 and 1, so the second header starts at byte
  // 1024; changing byte 1027 breaks its checksum.
  damaged[1024 + 3] ^= 0x20;  // a byte of the second header's name: its checksum no longer holds
  struct Case {
    const char* what;
    std::string archive;
    std::string error;  // empty: accepted
  };
  // Type NUL and '0' are files. A ustar prefix joins the name. A pax 'x' path or GNU 'L' name
  // replaces the next header's name, and a 'K' record before a file is accepted. Any other type
  // byte is refused: 7, S, 5, 1, 2, V, g, X, unknown ones, and pax sparse keys. A NUL inside a pax
  // path makes it invalid. A missing end-of-archive block is accepted, but a member cut short is
  // not.
  const std::vector<Case> cases = {
      {"type NUL", with({{"s/old.md", "x", '\0'}}), ""},
      {"Cyrillic name", with({{"s/uni/шаблон.docx", "x"}}), ""},
      {"ustar prefix", with({{"шаблон.docx", "x", '0', "s/uni"}}), ""},
      {"pax path", with({{"PaxHeader", pax_record("path", long_name), 'x'}, {"short", "x"}}), ""},
      {"GNU long name", with({{"././@LongLink", long_name + '\0', 'L'}, {"short", "x"}}), ""},
      {"GNU long link name before a file", with({{"././@LongLink", "s/t" + std::string(1, '\0'), 'K'}, {"s/k", "x"}}),
       ""},
      {"contiguous file", with({{"s/c", "x", '7'}}), kUnsafe},
      {"old sparse file", with({{"s/sp", "x", 'S'}}), kUnsafe},
      {"pax sparse file", with({{"PaxHeader", pax_record("GNU.sparse.major", "1"), 'x'}, {"s/sp", "x"}}), kUnsafe},
      {"unknown type", with({{"s/z", "x", 'Z'}}), kUnsafe},
      {"volume label", with({{"label", "", 'V'}}), kUnsafe},
      {"pax global header", with({{"GlobalHead", pax_record("comment", "x"), 'g'}}), kUnsafe},
      {"Solaris extension", with({{"X", pax_record("path", "s/x"), 'X'}, {"s/x", "x"}}), kUnsafe},
      {"folder", with({{"s/dir/", "", '5'}}), kUnsafe},
      {"symbolic link", with({{"s/l", "", '2'}}), kUnsafe},
      {"hard link", with({{"s/h", "", '1'}}), kUnsafe},
      {"pax path not UTF-8", with({{"PaxHeader", pax_record("path", "s/\xfe"), 'x'}, {"short", "x"}}),
       "неверный путь навыка"},
      {"pax path climbing through NUL parts",
       with({{"PaxHeader", pax_record("path", std::string("s/..\0/..\0/x", 11)), 'x'}, {"short", "x"}}),
       "неверный путь навыка"},
      {"pax path with a trailing NUL",
       with({{"PaxHeader", pax_record("path", std::string("s/x\0", 4)), 'x'}, {"short", "x"}}),
       "неверный путь навыка"},
      {"part of 255 bytes", with({{"PaxHeader", pax_record("path", "s/" + std::string(255, 'n')), 'x'}, {"n", "x"}}),
       ""},
      {"part of 256 bytes", with({{"PaxHeader", pax_record("path", too_long_part), 'x'}, {"n", "x"}}), kUnsafe},
      {"a file and a folder of one name", with({{"s/a", "x"}, {"s/a/b", "x"}}), kUnsafe},
      {"a folder and then a file of its name", with({{"s/a/b", "x"}, {"s/a", "x"}}), kUnsafe},
      {"SKILL.md as a folder", fakes::gzip_bytes(fakes::raw_tar({{"s/SKILL.md/x", "x"}, {"s/SKILL.md", md}})),
       kUnsafe},
      {"damaged header", fakes::gzip_bytes(damaged), "архив пакета повреждён"},
      {"broken pax record", with({{"PaxHeader", "99 path=s/x\n", 'x'}, {"s/x", "x"}}), "архив пакета повреждён"},
      {"cut in a member", fakes::gzip_bytes(fakes::raw_tar({{"s/SKILL.md", md}}).substr(0, 700)),
       "архив пакета обрывается"},
      {"no closing blocks", fakes::gzip_bytes(fakes::raw_tar({{"s/SKILL.md", md}}).substr(0, 1024)), ""},
  };
  for (const auto& c : cases) {
    auto r = read_package_archive(c.archive, "s");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // back() is the last member read; its path is the pax path, not "short", and its data is kept as
  // given.
  auto r = read_package_archive(with({{"PaxHeader", pax_record("path", long_name), 'x'}, {"short", "данные"}}), "s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->back().path, long_name);
  EXPECT_EQ(r->back().data, "данные");
  // The prefix and name are joined with a slash.
  r = read_package_archive(with({{"шаблон.docx", "x", '0', "s/uni"}}), "s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->back().path, "s/uni/шаблон.docx");
}

TEST(SkillPackage, AFailedInstallLeavesTheFolderAsItWasAndARetryCompletesIt) {
  Store s;
  auto rec = s.fake.add("whole", "Целый", good("whole"));
  // A file where the package needs a folder: refused before anything is written, no leftovers.
  stdfs::create_directories(s.skills() / "whole");
  testing::spit(s.skills() / "whole" / "docs", "мой файл");
  testing::spit(s.skills() / "whole" / "run.py", "моя правка\n");
  // The conflict is found before writing, so the listing after the failure holds only the three
  // original entries.
  auto failed = install_skill_package(rec, s.ws(), s.skills());
  ASSERT_FALSE(failed);
  std::set<std::string> left;
  for (const auto& e : stdfs::recursive_directory_iterator(s.skills())) left.insert(stdfs::relative(e.path(), s.skills()));
  EXPECT_EQ(left, (std::set<std::string>{"whole", "whole/docs", "whole/run.py"}));
  // Once the user has moved the file away the retry writes what is missing and keeps the user's edit.
  stdfs::remove(s.skills() / "whole" / "docs");
  // The retry writes what is missing and keeps the edited run.py.
  ASSERT_TRUE(install_skill_package(rec, s.ws(), s.skills()));
  EXPECT_EQ(slurp(s.skills() / "whole" / "run.py"), "моя правка\n");
  EXPECT_EQ(slurp(s.skills() / "whole" / "docs" / "guide.md"), "# Руководство\n");
  EXPECT_EQ(slurp(s.skills() / "whole" / "SKILL.md"), skill_md("whole"));
  left.clear();
  // Only the skill folder remains beside the skills, so the temporary folder used while installing
  // is removed.
  for (const auto& e : stdfs::directory_iterator(s.skills())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"whole"})) << "no temporary folder stays";

  // A fresh install that cannot be written whole (a write fails: the skills folder is read-only
  // below the temporary folder's creation) leaves no skill folder and no temporary one behind.
  if (::geteuid() != 0) {
    // Skipped under root, which ignores permission bits, so the read-only folder would not make
    // the write fail.
    auto fresh = s.fake.add("fresh", "Новый", good("fresh"));
    ::chmod(s.skills().c_str(), 0555);
    // The skills folder is made read-only, so the install cannot write.
    EXPECT_FALSE(install_skill_package(fresh, s.ws(), s.skills()));
    ::chmod(s.skills().c_str(), 0755);
    EXPECT_FALSE(stdfs::exists(s.skills() / "fresh"));
    // With the permissions restored, the same install completes.
    ASSERT_TRUE(install_skill_package(fresh, s.ws(), s.skills()));
    EXPECT_EQ(slurp(s.skills() / "fresh" / "шаблоны" / "Отчёт.md"), "шаблон\n");
  }
}

TEST(SkillPackage, WritesSkillMdLastAndRefusesLinksInTheSkillFolder) {
  Store s;
  // A package whose SKILL.md comes first in the archive still gets it written last: a write that
  // fails on a later file leaves no SKILL.md, so the half-written folder is no skill.
  auto rec = s.fake.add("order", "Порядок", {{"order/SKILL.md", skill_md("order")}, {"order/sub/a.md", "a"}});
  stdfs::create_directories(s.skills() / "order");
  // A file sits where the folder sub must go, so the write of sub/a.md fails.
  testing::spit(s.skills() / "order" / "sub", "a file where a folder is needed");
  auto r = install_skill_package(rec, s.ws(), s.skills());
  ASSERT_FALSE(r);
  // SKILL.md was not written even though it came first, which shows it is written last.
  EXPECT_FALSE(stdfs::exists(s.skills() / "order" / "SKILL.md"));
  stdfs::remove(s.skills() / "order" / "sub");
  ASSERT_TRUE(install_skill_package(rec, s.ws(), s.skills()));
  EXPECT_TRUE(stdfs::exists(s.skills() / "order" / "SKILL.md"));

  // The skill's folder, or a folder inside it, as a link elsewhere: refused, nothing written there.
  TempDir elsewhere;
  auto linked = s.fake.add("linked", "Ссылка", good("linked"));
  // The skill folder itself is a link.
  stdfs::create_directory_symlink(elsewhere.path(), s.skills() / "linked");
  EXPECT_EQ(install_skill_package(linked, s.ws(), s.skills()).error(), "ссылка в папке навыка");
  stdfs::remove(s.skills() / "linked");
  stdfs::create_directories(s.skills() / "linked");
  // A folder inside the skill is a link.
  stdfs::create_directory_symlink(elsewhere.path(), s.skills() / "linked" / "docs");
  EXPECT_EQ(install_skill_package(linked, s.ws(), s.skills()).error(), "ссылка в папке навыка");
  // Neither refusal wrote anything through the link.
  EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
  // A link planted in the cache is refused too, and the package is not unpacked.
  auto other = s.fake.add("other", "Другой", good("other"));
  stdfs::remove_all(s.cache() / "packages");
  // The cache's packages folder is replaced with a link.
  stdfs::create_directory_symlink(elsewhere.path(), s.cache() / "packages");
  // The same message as for links in the skill folder; the package is not downloaded into the link
  // or unpacked.
  EXPECT_EQ(install_skill_package(other, s.ws(), s.skills()).error(), "ссылка в папке навыка");
  EXPECT_FALSE(stdfs::exists(s.skills() / "other"));
  EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));

  // An id the store should never have published.
  auto bad = s.fake.add("Bad", "Плохой", good("Bad"));
  // remove deletes only the link, not the folder it points to.
  stdfs::remove(s.cache() / "packages");
  EXPECT_EQ(install_skill_package(bad, s.ws(), s.skills()).error(), "неверный ID навыка");
}

TEST(SkillPackage, CacheFileNames) {
  // The last extension is replaced: abc.tar.gz becomes abc.tar plus the suffix. A name starting
  // with a dot, or one with no dot, gets the suffix appended.
  EXPECT_EQ(download_temp_name("abc.tar.gz"), "abc.tar.download-tmp");
  EXPECT_EQ(download_temp_name("catalog.json"), "catalog.download-tmp");
  EXPECT_EQ(download_temp_name(".hidden"), ".hidden.download-tmp");
  EXPECT_EQ(download_temp_name("plain"), "plain.download-tmp");
  TempDir dir;
  const stdfs::path cache = skill_cache_dir(dir / "ws");
  EXPECT_EQ(cache, dir / "ws" / ".kestrune" / "skill-cache");
  // An empty name is refused before the workspace exists.
  EXPECT_EQ(write_cache_file(dir / "ws", "", "x").error(), "неверный путь кэша");
  stdfs::create_directories(dir / "ws");
  // The cache folder did not exist yet, so writing a file creates it.
  ASSERT_TRUE(write_cache_file(dir / "ws", "catalog.json", "{}"));
  EXPECT_EQ(slurp(cache / "catalog.json"), "{}");
  // Writing again replaces the content, and the count of 1 shows no temporary file is left.
  ASSERT_TRUE(write_cache_file(dir / "ws", "catalog.json", "[]"));
  EXPECT_EQ(slurp(cache / "catalog.json"), "[]");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(cache), stdfs::directory_iterator()), 1);
}

// install_chosen_skills takes the workspace, the chosen ids, ids to skip, the catalog and a
// progress callback.
TEST(StarterInstall, InstallsPackagesInParallelWithProgressThenBuiltInTexts) {
  Store s;
  std::vector<StarterSkill> catalog;
  for (int i = 0; i < 10; ++i) {
    std::string id = "p" + std::to_string(i);
    catalog.push_back(s.fake.add(id, "Пакет " + std::to_string(i), good(id)));
  }
  // pdf has a built-in text, so it is written from that text.
  catalog.push_back(s.fake.add("pdf", "PDF", good("pdf")));  // also built in: never downloaded
  // known is passed as an id to skip, so it is neither downloaded nor written.
  catalog.push_back(s.fake.add("known", "Уже есть", good("known")));

  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
  std::set<std::thread::id> threads;
  // The callback is called from several threads, so the mutex guards the shared vectors.
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(m);
    events.emplace_back(done, total);
    threads.insert(std::this_thread::get_id());
  };
  // The choice mixes built-in texts (pdf, xlsx), a skipped id (known) and ten packages.
  std::vector<std::string> chosen = {"pdf", "known", "xlsx"};
  for (int i = 0; i < 10; ++i) chosen.push_back("p" + std::to_string(i));
  testing::spit(s.dir / "placeholder", "");
  const stdfs::path workspace = s.dir / "ws";
  stdfs::create_directories(workspace / ".kestrune" / "skills" / "xlsx");
  // An existing built-in SKILL.md that the install must keep.
  testing::spit(workspace / ".kestrune" / "skills" / "xlsx" / "SKILL.md", "моя версия");

  // Only the ten packages count toward the total, so progress reports 0 through 10: eleven events
  // with total 10.
  ASSERT_TRUE(install_chosen_skills(workspace, chosen, {"known"}, catalog, progress));
  std::set<std::uint64_t> dones;
  for (auto [d, t] : events) {
    EXPECT_EQ(t, 10u);
    dones.insert(d);
  }
  EXPECT_EQ(events.size(), 11u);
  EXPECT_EQ(dones.size(), 11u);  // 0 to 10, each once
  // At least two threads means the packages were installed in parallel.
  EXPECT_GE(threads.size(), 2u);
  const stdfs::path skills = workspace / ".kestrune" / "skills";
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(stdfs::exists(skills / ("p" + std::to_string(i)) / "SKILL.md"));
  // The built-in text comes from starter_skill_text.
  EXPECT_EQ(slurp(skills / "pdf" / "SKILL.md"), *starter_skill_text("pdf"));
  EXPECT_EQ(slurp(skills / "xlsx" / "SKILL.md"), "моя версия");
  EXPECT_FALSE(stdfs::exists(skills / "known"));
  // Ten downloads: pdf and known caused none.
  EXPECT_EQ(s.package_requests(), 10u);
  EXPECT_TRUE(stdfs::exists(workspace / ".kestrune" / "skill-cache" / "packages"));

  // Nothing to download: one event 0 of 0; an unknown id fails before anything is written.
  events.clear();
  stdfs::create_directory(s.dir / "ws2");
  // An empty choice still creates the skills folder and reports progress once, as 0 of 0.
  ASSERT_TRUE(install_chosen_skills(s.dir / "ws2", {}, {}, catalog, progress));
  EXPECT_EQ(events, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  EXPECT_TRUE(stdfs::is_directory(s.dir / "ws2" / ".kestrune" / "skills"));
  // The unknown id is caught before anything is written, so ws3 is never created.
  EXPECT_EQ(install_chosen_skills(s.dir / "ws3", {"pdf", "nope"}, {}, catalog, progress).error(), kUnknownSkill);
  EXPECT_FALSE(stdfs::exists(s.dir / "ws3"));
}

TEST(StarterInstall, APackageThatFailsNamesItsLabelAndStopsTheBuiltInTexts) {
  Store s;
  std::vector<StarterSkill> catalog = {s.fake.add("good", "Хороший", good("good")),
                                       s.fake.add("evil", "Злой", {{"evil/SKILL.md", "x"}, {"evil/../x", "x"}})};
  const stdfs::path ws = s.dir / "ws";
  // A null callback is accepted.
  auto r = install_chosen_skills(ws, {"good", "evil", "docx"}, {}, catalog, nullptr);
  ASSERT_FALSE(r);
  // The error is the failing package's label, a colon and a blank, then the reader's message.
  EXPECT_EQ(r.error(), std::string("Злой: ") + kUnsafe);
  // The failure stops the install before the built-in docx text is written.
  EXPECT_FALSE(stdfs::exists(ws / ".kestrune" / "skills" / "docx"));
  EXPECT_FALSE(stdfs::exists(ws / ".kestrune" / "skills" / "evil"));
  // The climbing member was written neither next to the workspace nor inside .kestrune.
  EXPECT_FALSE(stdfs::exists(s.dir / "x"));
  EXPECT_FALSE(stdfs::exists(ws / ".kestrune" / "x"));
  // Of the three chosen ids, only evil is a catalog entry not in the skip list; docx is not in the
  // catalog and good is skipped.
  EXPECT_EQ(select_package_skills(catalog, {"evil", "docx", "good"}, {"good"}).size(), 1u);
}

}  // namespace
}  // namespace kestrune::skill_store
