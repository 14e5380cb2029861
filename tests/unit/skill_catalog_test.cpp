// The store's catalog: the reading rules, the checks of every entry, the size limits and the local copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "skill_store/catalog.hpp"
#include "skill_store/package.hpp"
#include "test_support.hpp"

namespace kestrune::skill_store {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The store base that every test puts in the environment; the catalog accepts a package URL only
// when it lies under this base, which is why the other-host and other-scheme cases fail.
const std::string kBase = "https://store.example/app/";
// A digest of 64 lower-case hex digits, the only length and case accepted; the 63, 65 and
// upper-case cases each differ from it in one of these ways.
const std::string kSha(64, 'a');

// Builds the one URL shape the catalog accepts: the base, then skills/packages/, the digest and
// .tar.gz; an id in place of the digest, or an added query, is refused.
std::string url_for(const std::string& sha) { return kBase + "skills/packages/" + sha + ".tar.gz"; }

// Builds one object entry with a valid package of size 10; extra is placed before the closing
// brace, so a case can add keys such as group, bundled or unknown ones.
std::string entry(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","label":"L","description":"D","package":{"url":")" + url_for(kSha) +
         R"(","sha256":")" + kSha + R"(","size":10})" + extra + "}";
}

// Wraps the entries in a top-level object; head replaces the schema and version pair, so cases can
// vary those while keeping the skills array.
std::string doc(const std::string& skills, const std::string& head = R"("schema_version":1,"version":"v1")") {
  return "{" + head + R"(,"skills":[)" + skills + "]}";
}

// One catalog text and the exact error expected from it.
struct Case {
  const char* what;
  std::string text;
  std::string error;  // empty: accepted
};

// The cases show three error classes: broken or wrongly shaped JSON is "invalid"; a schema other
// than 1 or an empty version is "unsupported"; an entry that breaks a rule is a bad entry or lacks
// a package.
TEST(SkillCatalog, ReadsAndChecksCatalogs) {
  ScopedEnv store("KESTRUNE_STORE_URL", kBase);
  const std::string invalid = "неверный каталог навыков";
  const std::string unsupported = "неподдерживаемый каталог навыков";
  const std::string bad_entry = "неверная запись каталога навыков";
  const std::string no_package = "у навыка отсутствует пакет";
  // Places any JSON text, such as null or a hand-built package, in the package slot.
  auto with_package = [](const std::string& id, const std::string& package) {
    return R"({"id":")" + id + R"(","label":"L","description":"D","package":)" + package + "}";
  };
  auto pkg = [](const std::string& url, const std::string& sha, const std::string& size) {
    return R"({"url":")" + url + R"(","sha256":")" + sha + R"(","size":)" + size + "}";
  };
  // Object form ignores unknown keys and key order, but a repeated key refuses the whole text,
  // even one nested inside an unknown key. The array form is positional: schema, version, skills
  // at the top, and id, label, description, group, source, bundled, installed, package for each
  // entry. Ids must be lower-case ASCII, unique, at most 80 bytes, and start with neither - nor _.
  // Sizes run from 1 to 16777216.
  const std::vector<Case> cases = {
      {"empty skills", doc(""), ""},
      {"two entries", doc(entry("pdf") + "," + entry("find-skills")), ""},
      {"blanks around", " \t\r\n" + doc("") + "\n ", ""},
      {"unknown keys anywhere", R"({"x":[1,{"y":2}],"schema_version":1,"version":"v","skills":[)" +
                                    entry("a", R"(,"more":{"z":null})") + "]}",
       ""},
      {"keys in any order", R"({"skills":[],"version":"v","schema_version":1})", ""},
      {"array form", R"([1,"v",[["a","L","D","g","s",true,false,)" + pkg(url_for(kSha), kSha, "1") + "]]]", ""},
      {"blank version", doc("", R"("schema_version":1,"version":" ")"), ""},
      {"empty text", "", invalid},
      {"blanks only", "  \n", invalid},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(""), invalid},
      {"text after", doc("") + "x", invalid},
      {"schema 2", doc("", R"("schema_version":2,"version":"v")"), unsupported},
      {"schema 1.0", doc("", R"("schema_version":1.0,"version":"v")"), invalid},
      {"schema -1", doc("", R"("schema_version":-1,"version":"v")"), invalid},
      {"schema as text", doc("", R"("schema_version":"1","version":"v")"), invalid},
      {"schema beyond 32 bits", doc("", R"("schema_version":4294967297,"version":"v")"), invalid},
      {"empty version", doc("", R"("schema_version":1,"version":"")"), unsupported},
      {"missing version", R"({"schema_version":1,"skills":[]})", invalid},
      {"repeated known key", R"({"schema_version":1,"schema_version":1,"version":"v","skills":[]})", invalid},
      {"repeated unknown key", R"({"schema_version":1,"version":"v","skills":[],"x":{"k":1,"k":2}})", invalid},
      {"no package", doc(R"({"id":"a","label":"L","description":"D"})"), no_package},
      {"null package", doc(with_package("a", "null")), no_package},
      {"null group", doc(entry("a", R"(,"group":null)")), invalid},
      {"null bundled", doc(entry("a", R"(,"bundled":null)")), invalid},
      {"array of three texts", doc(R"(["a","L","D"])"), no_package},
      {"array of nine values", doc(R"(["a","L","D","","",false,false,null,1])"), invalid},
      {"array too short", doc(R"(["a","L"])"), invalid},
      {"upper-case id", doc(entry("Pdf")), bad_entry},
      {"id begins with -", doc(entry("-a")), bad_entry},
      {"id begins with _", doc(entry("_a")), bad_entry},
      {"id with a dot", doc(entry("a.b")), bad_entry},
      {"non-ASCII id", doc(entry("навык")), bad_entry},
      {"empty id", doc(entry("")), bad_entry},
      {"80-byte id", doc(entry(std::string(80, 'x'))), ""},
      {"81-byte id", doc(entry(std::string(81, 'x'))), bad_entry},
      {"repeated id", doc(entry("a") + "," + entry("a")), bad_entry},
      {"upper-case digest", doc(with_package("a", pkg(url_for(std::string(64, 'A')), std::string(64, 'A'), "1"))),
       bad_entry},
      {"63 digits", doc(with_package("a", pkg(url_for(std::string(63, 'a')), std::string(63, 'a'), "1"))), bad_entry},
      {"65 digits", doc(with_package("a", pkg(url_for(std::string(65, 'a')), std::string(65, 'a'), "1"))), bad_entry},
      {"other host", doc(with_package("a", pkg("https://evil.example/app/skills/packages/" + kSha + ".tar.gz", kSha, "1"))),
       bad_entry},
      {"other scheme", doc(with_package("a", pkg("http://store.example/app/skills/packages/" + kSha + ".tar.gz", kSha, "1"))),
       bad_entry},
      {"id in place of digest", doc(with_package("a", pkg(kBase + "skills/packages/a.tar.gz", kSha, "1"))), bad_entry},
      {"query appended", doc(with_package("a", pkg(url_for(kSha) + "?x=1", kSha, "1"))), bad_entry},
      {"size 16777216", doc(with_package("a", pkg(url_for(kSha), kSha, "16777216"))), ""},
      {"size 0", doc(with_package("a", pkg(url_for(kSha), kSha, "0"))), bad_entry},
      {"size 16777217", doc(with_package("a", pkg(url_for(kSha), kSha, "16777217"))), bad_entry},
      {"negative size", doc(with_package("a", pkg(url_for(kSha), kSha, "-1"))), invalid},
      {"fractional size", doc(with_package("a", pkg(url_for(kSha), kSha, "1.5"))), invalid},
      {"first failure decides", doc(R"({"id":"a","label":"L","description":"D"},)" + entry("B")), no_package},
  };
  // Each case is parsed on its own; the ternary reads error() only when parsing failed.
  for (const auto& c : cases) {
    auto r = parse_skill_catalog(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error());
    } else {
      // ASSERT ends the test here, so error() is never read from a successful result.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

// Parsing keeps the entries in their given order and fills absent fields with empty text or false.
// to_json writes every key, defaults included.
TEST(SkillCatalog, KeepsEntriesAndDefaultsAndWritesAllKeys) {
  // The base URL has no trailing slash, yet URLs built from kBase, which has one, are still
  // accepted.
  ScopedEnv store("KESTRUNE_STORE_URL", "https://store.example/app");  // the slash is added
  // The second entry uses the array form with every position filled: Cyrillic texts, bundled and
  // installed both true, and a package of size 5.
  auto m = parse_skill_catalog(doc(entry("b") + "," + R"(["a","Л","Д","Группа","Источник",true,true,{"url":")" +
                                   url_for(kSha) + R"(","sha256":")" + kSha + R"(","size":5}])"));
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->skills.size(), 2u);
  EXPECT_EQ(m->skills[0].id, "b");
  EXPECT_EQ(m->skills[0].group, "");
  EXPECT_FALSE(m->skills[0].bundled);
  EXPECT_EQ(m->skills[1].source, "Источник");
  EXPECT_TRUE(m->skills[1].installed);
  EXPECT_EQ(m->skills[1].package->size, 5u);
  // The dump follows a fixed key order: id, label, description, group, source, bundled, installed,
  // package.
  EXPECT_EQ(json::dump(to_json(m->skills[0])),
            R"({"id":"b","label":"L","description":"D","group":"","source":"","bundled":false,"installed":false,)"
            R"("package":{"url":")" + url_for(kSha) + R"(","sha256":")" + kSha + R"(","size":10}})");
  // The aggregate fields come in that same order; std::nullopt for the package dumps as null.
  StarterSkill bare{"x", "X", "", "", "", true, false, std::nullopt};
  EXPECT_EQ(json::dump(to_json(bare)),
            R"({"id":"x","label":"X","description":"","group":"","source":"","bundled":true,"installed":false,"package":null})");
}

TEST(SkillCatalog, SizeAndEntryLimits) {
  ScopedEnv store("KESTRUNE_STORE_URL", kBase);
  // Exactly the limit is read; one byte more is refused before reading, valid JSON or not.
  std::string base = doc("");
  // Blanks pad the text to exactly kMaxCatalogBytes; surrounding blanks are allowed, so the padded
  // text stays a valid catalog.
  std::string exact = base + std::string(kMaxCatalogBytes - base.size(), ' ');
  EXPECT_TRUE(parse_skill_catalog(exact).has_value());
  // One more blank gives the size error, not a parse result, so the length is judged before any
  // JSON is read.
  EXPECT_EQ(parse_skill_catalog(exact + " ").error(), "каталог навыков слишком большой");

  std::string many;
  // Builds 10000 entries with distinct ids s0 to s9999, all of them valid.
  for (int i = 0; i < 10000; ++i) many += (i ? "," : "") + entry("s" + std::to_string(i));
  EXPECT_TRUE(parse_skill_catalog(doc(many)).has_value());
  // A 10001st element is refused as unsupported even though that element is a bare number, which
  // would otherwise be invalid; the count is judged before the element's shape.
  EXPECT_EQ(parse_skill_catalog(doc(many + ",0")).error(), "неподдерживаемый каталог навыков");
}

// load_cached_catalog gives an empty result, not an error, for anything other than a plain regular
// file that parses.
TEST(SkillCatalog, LoadsTheLocalCopyOrNothing) {
  ScopedEnv store("KESTRUNE_STORE_URL", kBase);
  TempDir ws;
  // The cache file lives at catalog.json inside skill_cache_dir of the workspace.
  const std::filesystem::path cache = skill_cache_dir(ws.path()), file = cache / "catalog.json";
  EXPECT_FALSE(load_cached_catalog(ws.path()));
  // A folder where the file should be.
  std::filesystem::create_directories(file);
  EXPECT_FALSE(load_cached_catalog(ws.path()));
  std::filesystem::remove(file);
  // The padding alone reaches the byte limit, so the whole text is over it.
  testing::spit(file, doc("") + std::string(kMaxCatalogBytes, ' '));
  EXPECT_FALSE(load_cached_catalog(ws.path()));
  // Trailing text makes the copy unreadable, so nothing is loaded.
  testing::spit(file, doc(entry("a")) + "x");
  EXPECT_FALSE(load_cached_catalog(ws.path()));
  testing::spit(file, doc(entry("a")));
  auto m = load_cached_catalog(ws.path());
  ASSERT_TRUE(m);
  // The loaded skills equal a fresh parse of the same text, so the copy is read under the same
  // rules.
  EXPECT_EQ(m->skills, parse_skill_catalog(doc(entry("a")))->skills);

  // The same catalog reached through a link, or a FIFO in its place, is no cached catalog.
  testing::spit(ws / "elsewhere.json", doc(entry("a")));
  std::filesystem::remove(file);
  // A link to a valid catalog is still refused.
  std::filesystem::create_symlink(ws / "elsewhere.json", file);
  EXPECT_FALSE(load_cached_catalog(ws.path()));
  std::filesystem::remove(file);
  // Opening a FIFO for reading with no writer can block. finishes_within gives an empty result if
  // the call has not returned in time, so the next assertion shows the load does not wait on it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = testing::finishes_within([&] { return load_cached_catalog(ws.path()); });
  ASSERT_TRUE(fifo) << "reading waited";
  EXPECT_FALSE(*fifo);
}

}  // namespace
}  // namespace kestrune::skill_store
