// Unpacking the environment archive: what lands in the folder, what is refused, and the progress.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "app/pyenv_unpack.hpp"
#include "test_support.hpp"

namespace kestrune::app {
namespace {

namespace stdfs = std::filesystem;

struct Entry {
  std::string name;
  // The kind letters map to entry types in write_tgz's switch, where any letter other than d, l, h
  // and p writes a regular file.
  char kind = 'f';   // f file, d folder, l symbolic link, h hard link, p pipe
  std::string data;  // file content, or the link's target
  long mtime = 1000000;
};

// Writes a gzip-compressed tar with exactly these entries, names as given (no clean-up).
void write_tgz(const stdfs::path& path, const std::vector<Entry>& entries) {
  // Names and link targets are written exactly as given, so cases can hold paths that point
  // outside the destination. A failed ASSERT returns from this function early.
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_gnutar(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    switch (e.kind) {
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      // A hard-link entry is typed as a regular file with the target in its hard-link field, and
      // it carries no size or data.
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_perm(entry, 0644);
        break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Regular files get mode 0755, which the extraction test relies on when it checks for the
        // owner's execute bit.
        archive_entry_set_perm(entry, 0755);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    // Data is written only for files that have content, since every other kind has a size of zero.
    if (e.kind == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string slurp(const stdfs::path& p) {
  // Reads the whole file as bytes, following links, so a link's target content can be compared.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(PyenvUnpack, ExtractsFilesFoldersAndLinksInsideTheFolder) {
  testing::TempDir dir;
  // The link entries cover three cases: a sibling target, a link to a folder, and one climbing to
  // "../bin/python3", which still lands inside the root. The hard link names its target from the
  // archive root, and "./" is dropped from the config file's name.
  write_tgz(dir / "a.tar.gz", {{"bin", 'd', ""},
                               {"bin/python3", 'f', "#!interp\n", 1234567},
                               {"bin/python", 'l', "python3"},
                               {"lib/python3.11/site.py", 'f', "x = 1\n"},
                               {"lib64", 'l', "lib"},
                               {"lib/up", 'l', "../bin/python3"},
                               {"bin/same", 'h', "bin/python3"},
                               {"./pyvenv.cfg", 'f', "home = /usr/bin\n"}});
  auto dest = dir / "py.new";
  stdfs::create_directories(dest);
  auto r = unpack_archive(dir / "a.tar.gz", dest, nullptr);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(slurp(dest / "bin/python3"), "#!interp\n");
  EXPECT_EQ(slurp(dest / "lib/python3.11/site.py"), "x = 1\n");
  EXPECT_EQ(slurp(dest / "pyvenv.cfg"), "home = /usr/bin\n");
  // Links that stay inside the folder are kept as links, with their target text unchanged.
  EXPECT_EQ(stdfs::read_symlink(dest / "bin/python"), "python3");
  EXPECT_EQ(stdfs::read_symlink(dest / "lib64"), "lib");
  EXPECT_EQ(slurp(dest / "lib/up"), "#!interp\n");
  // The hard link's target is resolved from the destination root, so both names refer to one file.
  EXPECT_TRUE(stdfs::equivalent(dest / "bin/same", dest / "bin/python3"));
  struct stat st {};
  ASSERT_EQ(::stat((dest / "bin/python3").c_str(), &st), 0);
  // The entry's modification time and its execute bit both survive extraction.
  EXPECT_EQ(st.st_mtime, 1234567);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST(PyenvUnpack, RefusesEntriesThatLeadOutOfTheFolder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"dot-dot name", {{"../x", 'f', "evil"}}},
      {"dot-dot inside a name", {{"bin/../../x", 'f', "evil"}}},
      {"absolute name", {{"/tmp/kestrune-unpack-absolute", 'f', "evil"}}},
      {"link to /etc", {{"etc", 'l', "/etc"}}},
      {"link climbing out", {{"lib/up", 'l', "../../x"}}},
      {"chain of links climbing out", {{"d", 'l', "."}, {"e", 'l', "d/../x"}}},
      {"hard link out", {{"h", 'h', "../x"}}},
      {"hard link to an absolute path", {{"h", 'h', "/etc/hostname"}}},
      {"file written through a link", {{"lib", 'd', ""}, {"lib64", 'l', "lib"}, {"lib64/x", 'f', "evil"}}},
      {"named pipe", {{"fifo", 'p', ""}}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // The destination sits two levels down, so "../x" would land in base/x and "../../x" in dir/x;
    // the checks below look at both places.
    auto dest = dir / "base" / "py.new";
    stdfs::create_directories(dest);
    write_tgz(dir / "a.tar.gz", c.entries);
    auto r = unpack_archive(dir / "a.tar.gz", dest, nullptr);
    ASSERT_FALSE(r) << c.name;
    // opening false shows the refusal happened while reading entries, not while opening the
    // archive.
    EXPECT_FALSE(r.error().opening) << c.name;
    EXPECT_FALSE(r.error().text.empty()) << c.name;
    EXPECT_FALSE(stdfs::exists(dir / "base" / "x")) << c.name;
    EXPECT_FALSE(stdfs::exists(dir / "x")) << c.name;
    EXPECT_FALSE(stdfs::exists(dest / "lib/x")) << c.name;
  }
  // The absolute-name case would have written this exact path, so it is checked once after all the
  // cases have run.
  EXPECT_FALSE(stdfs::exists("/tmp/kestrune-unpack-absolute"));
}

std::string random_bytes(std::size_t n) {
  // The fixed seed makes the bytes the same on every run.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(PyenvUnpack, TruncatedArchiveFailsWithTheReadersText) {
  testing::TempDir dir;
  write_tgz(dir / "a.tar.gz", {{"big", 'f', random_bytes(300000)}, {"after", 'f', "x"}});
  // Cutting the file in half ends it partway through the large entry, so the failure comes from
  // the reader rather than from opening.
  stdfs::resize_file(dir / "a.tar.gz", stdfs::file_size(dir / "a.tar.gz") / 2);
  stdfs::create_directories(dir / "py.new");
  auto r = unpack_archive(dir / "a.tar.gz", dir / "py.new", nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().opening);
  EXPECT_FALSE(r.error().text.empty());
}

TEST(PyenvUnpack, MissingArchiveIsAnOpeningFailure) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "py.new");
  auto r = unpack_archive(dir / "none.tar.gz", dir / "py.new", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().opening);
  // When the archive cannot be opened, the error text is the system's message for the missing
  // file.
  EXPECT_EQ(r.error().text, "Нет такого файла или папки (os error 2)");
}

TEST(PyenvUnpack, ProgressRisesThroughWholePercentagesToHundred) {
  testing::TempDir dir;
  // Incompressible, so the compressed file takes many reads.
  write_tgz(dir / "a.tar.gz", {{"big", 'f', random_bytes(2 << 20)}});
  stdfs::create_directories(dir / "py.new");
  std::vector<std::uint64_t> seen;
  auto r = unpack_archive(dir / "a.tar.gz", dir / "py.new", [&](std::uint64_t pct) { seen.push_back(pct); });
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_GT(seen.size(), 10u);
  // Values strictly rise, so none repeats. Together with the first value being at least 1, this
  // means 0 is never reported.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  EXPECT_GE(seen.front(), 1u);
  EXPECT_EQ(seen.back(), 100u);
}

TEST(PyenvProgress, ReportsEachNewPercentageOnceAndOnlyTheLastOfAJump) {
  std::vector<std::uint64_t> seen;
  ProgressReader reader;
  reader.callback = [&](std::uint64_t pct) { seen.push_back(pct); };
  // The percentage is floored from read times 100 over total. At 5 of 1000 that is 0.5, floored to
  // 0; at 133 it is 13.3, giving 13; at 1000 it gives 100.
  reader.total = 1000;
  reader.count(5);    // 0 %: nothing new
  reader.count(5);    // 1 %
  reader.count(3);    // still 1 %
  reader.count(120);  // 13 %: the ones passed over are not reported
  reader.count(867);  // 100 %
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 13, 100}));
  // read adds up every counted amount, whether or not that count produced a report.
  EXPECT_EQ(reader.read, 1000u);
}

TEST(PyenvProgress, UnknownSizeReportsNothing) {
  std::vector<std::uint64_t> seen;
  ProgressReader reader;
  reader.callback = [&](std::uint64_t pct) { seen.push_back(pct); };
  // With total left at its default, nothing is reported however much is read.
  reader.count(1 << 20);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace kestrune::app
