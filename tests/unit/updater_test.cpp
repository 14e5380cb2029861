// The updater: versions, the feed, minisign signatures made by the real tool, and the download into
// a private folder.
#include "shell/updater/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/chat_server.hpp"
#include "fakes/minisign_tool.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/version.hpp"
#include "test_support.hpp"
#include "update/update.hpp"

namespace kestrune::shell::updater {
namespace {

using kestrune::testing::mode_of;
using kestrune::testing::ScopedEnv;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

// Checks parse_version and compare_versions against semantic-versioning precedence: numeric parts
// compare as numbers ("0.2.9" < "0.2.13"), a pre-release ranks below its release ("0.3.0-rc.1" <
// "0.3.0"), numeric identifiers compare numerically ("beta.2" < "beta.11"), and a shorter
// identifier list ranks below a longer one with the same start ("alpha" < "alpha.1").
TEST(UpdateVersion, PrecedenceFollowsSemanticVersioning) {
  // Each version ranks below the next.
  const std::vector<std::string> ordered = {
      "0.2.9",        "0.2.13",        "v0.2.14",    "0.3.0-alpha", "0.3.0-alpha.1", "0.3.0-alpha.beta",
      "0.3.0-beta.2", "0.3.0-beta.11", "0.3.0-rc.1", "0.3.0",       "1.0.0",         "10.0.0"};
  // Only neighbouring pairs are compared, each in both directions, so the comparison must give
  // opposite signs when its arguments are swapped.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    SCOPED_TRACE(ordered[i] + " < " + ordered[i + 1]);
    auto a = parse_version(ordered[i]);
    auto b = parse_version(ordered[i + 1]);
    // A parse failure stops the test here, before the empty results below are dereferenced.
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_versions(*a, *b), 0);
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  // Build metadata after '+' and a leading 'v' leave precedence unchanged, so these compare equal.
  EXPECT_EQ(compare_versions(*parse_version("1.2.3+build.5"), *parse_version("v1.2.3")), 0);
  // Rejected forms include a missing or extra numeric part, leading zeros in a number ("01",
  // "-01"), empty pre-release or build parts ("1.2.3-", "a..b", "1.2.3+"), a leading blank, and
  // twenty nines, which is past the range of a 64-bit unsigned integer.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          " 1.2.3", "1.2.3+", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

// display_date turns an RFC 3339 stamp into the display form. The hour loses its leading zero,
// trailing zeros of the fraction go but one digit stays (".250" gives ".25", none gives ".0"), at
// most nine fraction digits are kept, and the offset gains seconds. "-00:00" shows as "+00:00:00"
// and a lowercase 't' is accepted.
TEST(UpdateFeed, DatesAreShownInTheDisplayForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-12-01T00:00:00Z", "2026-12-01 0:00:00.0 +00:00:00"},
      {"2026-12-01T09:05:07.250Z", "2026-12-01 9:05:07.25 +00:00:00"},
      {"2024-02-29T23:59:59.123456789123+03:00", "2024-02-29 23:59:59.123456789 +03:00:00"},
      {"2026-01-02t10:00:00-05:30", "2026-01-02 10:00:00.0 -05:30:00"},
      {"2026-01-02T10:00:00-00:00", "2026-01-02 10:00:00.0 +00:00:00"},
  };
  // value_or("ERR") lets a failed parse show up in the message as ERR rather than as a dereference
  // of an empty result.
  for (const auto& [in, out] : cases) EXPECT_EQ(display_date(in).value_or("ERR"), out) << in;
  // Rejected: Feb 29 of the non-leap 2026, a date alone, hour 24, no offset, a dot with no
  // fraction digits, month 13, and a one-digit offset hour.
  for (const char* bad : {"2026-02-29T00:00:00Z", "2026-12-01", "2026-12-01T24:00:00Z", "2026-12-01T10:00:00",
                          "2026-12-01T10:00:00.Z", "2026-13-01T10:00:00Z", "2026-12-01T10:00:00+3:00"}) {
    EXPECT_FALSE(display_date(bad)) << bad;
  }
}

// parse_manifest(body, current version, platform key) has three outcomes: an error when the feed
// can't be read, a success holding nothing when the release isn't newer, and a success holding the
// release when it is newer and has a package for the platform.
TEST(UpdateFeed, OnlyANewerReleaseWithAPackageForThisPlatformIsOffered) {
  const std::string entry = R"({"linux-x86_64": {"url": "https://example.test/k.run", "signature": "S"}})";
  // Builds a feed body holding only a linux-x86_64 package; rest is spliced in before the closing
  // brace to add fields.
  auto feed = [&](const std::string& version, const std::string& rest = "") {
    return R"({"version": ")" + version + R"(", "platforms": )" + entry + rest + "}";
  };
  // A JSON null for notes counts as no notes.
  auto found = parse_manifest(feed("0.3.0", R"(, "notes": null)"), "0.2.13", "linux-x86_64");
  ASSERT_TRUE(found && *found) << (found ? "" : found.error());
  EXPECT_EQ((*found)->version, "0.3.0");
  EXPECT_EQ((*found)->url, "https://example.test/k.run");
  EXPECT_EQ((*found)->signature, "S");
  EXPECT_FALSE((*found)->notes);
  EXPECT_FALSE((*found)->date);

  auto dated =
      parse_manifest(feed("0.3.0", R"(, "notes": "Исправления", "pub_date": "2026-12-01T10:00:00Z")"),
                     "0.2.13", "linux-x86_64");
  ASSERT_TRUE(dated && *dated);
  EXPECT_EQ((*dated)->notes, "Исправления");
  // pub_date comes back already passed through display_date.
  EXPECT_EQ((*dated)->date, "2026-12-01 10:00:00.0 +00:00:00");

  // Not newer: equal, older, equal once the 'v' and build metadata are ignored, and a pre-release
  // offered against its own release, for which the current version is set to "0.3.0".
  for (const char* same_or_older : {"0.2.13", "0.2.12", "v0.2.13+other-build", "0.3.0-rc.1"}) {
    auto none = parse_manifest(
        feed(same_or_older), same_or_older == std::string("0.3.0-rc.1") ? "0.3.0" : "0.2.13", "linux-x86_64");
    // A release that is not newer is a success holding nothing, not an error.
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << same_or_older;
  }

  struct Bad {
    std::string body;
    std::string error;
  };
  // Every error starts with one shared sentence and then names the reason; the missing-platform
  // case names both the release version and the platform key.
  const std::vector<Bad> bad = {
      {"<html>not json</html>",
       "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: это не JSON."},
      {"[1]",
       "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: это не объект JSON."},
      {R"({"platforms": {}})",
       "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: нет поля «version»."},
      {R"({"version": 3, "platforms": {}})",
       "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: поле «version» не текст."},
      {feed("banana"),
       "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: версия «banana» записана "
       "неверно."},
      {R"({"version": "0.3.0", "platforms": {"windows-x86_64": {}}})",
       "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: в выпуске 0.3.0 нет пакета "
       "для linux-x86_64."},
      {R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"signature": "S"}}})",
       "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: нет поля «url» у "
       "linux-x86_64."},
      {feed("0.3.0", R"(, "pub_date": "yesterday")"),
       "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: дата «yesterday» в поле "
       "«pub_date» записана не по RFC 3339."},
  };
  for (const auto& b : bad) {
    auto r = parse_manifest(b.body, "0.2.13", "linux-x86_64");
    ASSERT_FALSE(r) << b.body;
    // starts_with leaves room for more detail after the expected text.
    EXPECT_TRUE(r.error().starts_with(b.error)) << r.error();
  }
}

// feed_address takes the template, then current version, target, arch and bundle type, and fills
// in every occurrence of each placeholder, so both {{arch}} become x86_64.
TEST(UpdateFeed, AddressVariablesAreFilledIn) {
  EXPECT_EQ(feed_address("https://h/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}/{{arch}}.json",
                         "0.2.13", "linux", "x86_64", "run"),
            "https://h/linux/x86_64/0.2.13/run/x86_64.json");
  // platform_key comes from the build itself, so this expectation holds only on a linux x86_64
  // build.
  EXPECT_EQ(platform_key(), "linux-x86_64");
}

// Fixture with two minisign keys and a package path. The member order matters: dir must be
// declared before key and other because their initializers create files under it.
class MinisignTest : public ::testing::Test {
 protected:
  TempDir dir;
  fakes::MinisignKey key = fakes::make_minisign_key(dir / "release");
  fakes::MinisignKey other = fakes::make_minisign_key(dir / "other");
  std::filesystem::path file = dir / "package.run";

  // value() assumes the fixture key's public text parses.
  PublicKey trusted() { return parse_public_key(key.public_text).value(); }

  // Verifies the same content two ways, from memory and from a descriptor opened on the file it
  // was written to. Both must agree on acceptance and on the error text, and the file result is
  // returned. A signature that doesn't parse returns its error before either check runs.
  Status check_package(const std::string& content, const std::string& signature_text) {
    auto sig = parse_signature(signature_text);
    if (!sig) return fail(sig.error());
    spit(file, content);
    auto bytes = verify_bytes(content, *sig, trusted());
    Fd fd(::open(file.c_str(), O_RDONLY));
    auto from_file = verify_file(fd.get(), *sig, trusted());
    EXPECT_EQ(bytes.has_value(), from_file.has_value());
    if (!bytes && !from_file) {
      EXPECT_EQ(bytes.error(), from_file.error());
    }
    return from_file;
  }

  // Declared after check_package uses it; a member function body sees the whole class, so this
  // works. A failed open gives -1, which the destructor skips.
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }
    int fd;
  };
};

// Three forms of the public key are accepted: the .pub text (comment line plus key line), the
// base64 of that whole text, and the key line alone. All three must give the same key and key id.
TEST_F(MinisignTest, PublicKeyFormsAgree) {
  auto from_text = parse_public_key(key.public_text);
  ASSERT_TRUE(from_text) << from_text.error();
  auto from_base64 = parse_public_key(key.public_base64);
  ASSERT_TRUE(from_base64) << from_base64.error();
  // The whole .pub text on one line (the key's id is written without leading zeros, so its length
  // varies from key to key).
  EXPECT_EQ(key.public_base64.size(), 4 * ((key.public_text.size() + 2) / 3));
  // Drops the first line, the untrusted comment, leaving the key line.
  auto line = key.public_text.substr(key.public_text.find('\n') + 1);
  auto from_line = parse_public_key(line);
  ASSERT_TRUE(from_line) << from_line.error();
  for (const auto* k : {&*from_base64, &*from_line}) {
    EXPECT_EQ(k->key, from_text->key);
    EXPECT_EQ(k->key_id, from_text->key_id);
  }
  // minisign names the key by the same id.
  EXPECT_TRUE(
      key.public_text.substr(0, key.public_text.find('\n')).ends_with(" " + key_id_text(from_text->key_id)));
  // key_id_text reads the eight bytes as a little-endian number printed in uppercase hex without
  // leading zeros: reversed they read 018259F7FB8BD8D8, and the leading zero goes.
  EXPECT_EQ(key_id_text({0xD8, 0xD8, 0x8B, 0xFB, 0xF7, 0x59, 0x82, 0x01}), "18259F7FB8BD8D8");
  EXPECT_EQ(key_id_text({0, 0, 0, 0, 0, 0, 0, 0}), "0");

  // An empty key means updates are not set up, and the error says so.
  EXPECT_EQ(parse_public_key("").error(),
            "Обновления в этой сборке не настроены: в неё не встроен ключ, которым проверяется подпись "
            "обновлений.");
  // Rejected: too short to be a key, characters outside base64, and a line after the key line.
  for (const std::string& bad :
       {std::string("RWQ"), std::string("not base64!"), key.public_text + "extra line\n"}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
}

// Both signature forms are signed from the same 100 KB-plus file with the same trusted comment.
// by_other uses the other key with minisign_sign's default arguments.
TEST_F(MinisignTest, BothSignatureFormsAndTheTrustedCommentAreChecked) {
  const std::string content = "#!/bin/sh\necho installer\n" + std::string(100000, 'x');
  spit(file, content);
  const std::string prehashed = fakes::minisign_sign(key, file, false, "release 0.3.0");
  const std::string legacy = fakes::minisign_sign(key, file, true, "release 0.3.0");
  ASSERT_TRUE(parse_signature(prehashed)->prehashed);
  ASSERT_FALSE(parse_signature(legacy)->prehashed);
  const std::string by_other = fakes::minisign_sign(other, file);

  // The other key's signature under our key's id: it gets past the id and fails on the signature.
  auto forged = [&] {
    auto lines = by_other;
    auto our = *parse_signature(prehashed);
    std::string sig_line = lines.substr(lines.find('\n') + 1);
    sig_line = sig_line.substr(0, sig_line.find('\n'));
    std::vector<unsigned char> raw(74);
    std::size_t len = 0;
    sodium_base642bin(raw.data(), raw.size(), sig_line.data(), sig_line.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    std::copy(our.key_id.begin(), our.key_id.end(), raw.begin() + 2);
    // sodium_base64_encoded_len counts the terminating NUL, which the resize below removes.
    std::string encoded(sodium_base64_encoded_len(74, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), raw.data(), 74, sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);
    std::string out = lines;
    out.replace(out.find(sig_line), sig_line.size(), encoded);
    return out;
  }();
  // Replaces only the first occurrence of from; the text must contain it.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Encodes the whole signature file; the case that uses it shows the signature file is also
  // accepted as one base64 string.
  auto base64 = [](const std::string& text) {
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  };
  const std::string other_id = key_id_text(parse_public_key(other.public_text)->key_id);
  const std::string our_id = key_id_text(trusted().key_id);

  struct Case {
    const char* name;
    std::string content;
    std::string signature;
    std::string error;  // empty: accepted
  };
  // One byte changed in the middle; the length is unchanged, so only the hash can tell.
  std::string altered = content;
  altered[5000] = 'y';
  // A foreign key id gets its own message naming both ids. A valid signature with an edited
  // trusted comment fails on the global signature. Cutting at the last "trusted comment" keeps
  // only the lines before the trusted comment.
  const std::vector<Case> cases = {
      {"prehashed", content, prehashed, ""},
      {"legacy", content, legacy, ""},
      {"signature file in base64", content, base64(prehashed), ""},
      {"prehashed, content altered", altered, prehashed,
       "Подпись не подходит к загруженному пакету обновления — установка отменена."},
      {"legacy, content altered", altered, legacy,
       "Подпись не подходит к загруженному пакету обновления — установка отменена."},
      {"prehashed, content cut", content.substr(0, 60000), prehashed,
       "Подпись не подходит к загруженному пакету обновления — установка отменена."},
      {"signed by another key", content, by_other,
       "Обновление подписано чужим ключом (ID ключа " + other_id + ", ожидался " + our_id +
           ") — установка отменена."},
      {"another key under our key id", content, forged,
       "Подпись не подходит к загруженному пакету обновления — установка отменена."},
      {"trusted comment altered", content, replace(prehashed, "release 0.3.0", "release 9.9.9"),
       "Доверенный комментарий подписи обновления изменён — установка отменена."},
      {"not a signature", content, "hello", "Подпись обновления не читается: это не подпись minisign."},
      {"three lines", content, prehashed.substr(0, prehashed.rfind("trusted comment")),
       "Подпись обновления не читается: это не подпись minisign."},
  };
  // An empty expected error means the package must be accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_package(c.content, c.signature);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The signature file is read as minisign reads it: each case is put to `minisign -V` as well, and
// the package is accepted exactly when minisign accepts it.
TEST_F(MinisignTest, ASignatureFileIsAcceptedExactlyWhenMinisignAcceptsIt) {
  const std::string content = "#!/bin/sh\necho installer\n";
  spit(file, content);
  const std::string written = fakes::minisign_sign(key, file, false, "release 0.3.0");
  const std::string legacy = fakes::minisign_sign(key, file, true, "release 0.3.0");
  std::vector<std::string> line;  // the four lines, without their "\n"
  // Splits the signature at each '\n'; the written signature ends with one, so four lines result.
  for (std::size_t at = 0; at < written.size();) {
    auto nl = written.find('\n', at);
    line.push_back(written.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(line.size(), 4u);
  auto join = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
  };
  const std::string& c = line[0];
  const std::string& sig = line[1];
  const std::string& tc = line[2];
  const std::string& gs = line[3];
  // The global signature with the 4 bits its last character leaves over set: not canonical base64.
  std::string loose_gs = gs;
  {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The global signature is 64 bytes, so 88 base64 characters ending in "=="; the character
    // before the padding carries 2 data bits and 4 spare bits. Masking with ~15 keeps the data
    // bits, and | 5 sets spare bits without changing the decoded bytes.
    auto at = loose_gs.size() - 3;
    loose_gs[at] = alphabet[(alphabet.find(loose_gs[at]) & ~15u) | 5u];
  }
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Tolerated: anything after the fourth line, CRLF, and a line ended early by CR or NUL.
  // Rejected: extra blanks or empty lines, a missing fourth line, a comment over 1023 bytes or
  // holding a NUL, an altered or unprefixed trusted comment, and a shortened global signature.
  const std::vector<Case> cases = {
      {"as written", written, true},
      {"legacy form", legacy, true},
      {"a line after the fourth", written + "a fifth line\n", true},
      {"many long lines after the fourth", written + std::string(40000, 'x') + "\n" + std::string(40000, 'y'),
       true},
      {"CRLF line ends", join({c, "\r\n", sig, "\r\n", tc, "\r\n", gs, "\r\n"}), true},
      {"no line end after the fourth line", join({c, "\n", sig, "\n", tc, "\n", gs}), true},
      {"the fourth line goes on after a CR", join({c, "\n", sig, "\n", tc, "\n", gs, "\rjunk\n"}), true},
      {"the fourth line goes on after a NUL",
       join({c, "\n", sig, "\n", tc, "\n", gs, std::string(1, '\0'), "junk\n"}), true},
      {"the trusted comment goes on after a CR", join({c, "\n", sig, "\n", tc, "\rjunk\n", gs, "\n"}), true},
      {"the global signature's spare bits set", join({c, "\n", sig, "\n", tc, "\n", loose_gs, "\n"}), true},
      {"only three lines", join({c, "\n", sig, "\n", tc, "\n"}), false},
      {"the trusted comment is the last line, without a line end", join({c, "\n", sig, "\n", tc}), false},
      {"an empty line before the signature", join({c, "\n\n", sig, "\n", tc, "\n", gs, "\n"}), false},
      {"a blank before the signature", join({c, "\n ", sig, "\n", tc, "\n", gs, "\n"}), false},
      {"a blank after the signature", join({c, "\n", sig, " \n", tc, "\n", gs, "\n"}), false},
      {"a blank after the global signature", join({c, "\n", sig, "\n", tc, "\n", gs, " \n"}), false},
      {"the comment without the blank after its colon",
       join({"untrusted comment:x", "\n", sig, "\n", tc, "\n", gs, "\n"}), false},
      {"an untrusted comment longer than 1023 bytes",
       join({c, std::string(1100, 'x'), "\n", sig, "\n", tc, "\n", gs, "\n"}), false},
      {"a NUL in the untrusted comment", join({c, std::string(1, '\0'), "\n", sig, "\n", tc, "\n", gs, "\n"}),
       false},
      {"the trusted comment without its prefix", join({c, "\n", sig, "\n", "release 0.3.0\n", gs, "\n"}),
       false},
      {"the trusted comment altered", join({c, "\n", sig, "\n", tc, "x\n", gs, "\n"}), false},
      {"the global signature cut", join({c, "\n", sig, "\n", tc, "\n", gs.substr(0, 84), "\n"}), false},
      {"empty", "", false},
  };
  // Each case is judged twice: the tool's own verdict must match the expectation, and so must
  // check_package.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(fakes::minisign_verifies(key, file, k.text), k.accepted) << "minisign itself";
    auto ours = check_package(content, k.text);
    EXPECT_EQ(ours.has_value(), k.accepted) << (ours ? "" : ours.error());
  }
}

// An empty file is signed in both forms; the signature over zero bytes verifies, and a single byte
// breaks it.
TEST_F(MinisignTest, AnEmptyPackageIsCheckedToo) {
  for (bool legacy : {false, true}) {
    spit(file, "");
    auto sig = fakes::minisign_sign(key, file, legacy);
    EXPECT_TRUE(check_package("", sig));
    EXPECT_FALSE(check_package("x", sig));
  }
}

// The download, against a loopback server.
class UpdateDownloadTest : public MinisignTest {
 protected:
  fakes::ChatServer server;
  TempDir downloads;

  // Writes content to the fixture file first so the manifest signature is made over exactly these
  // bytes. The default 99.0.0 is newer than the current 0.2.13.
  Release release(const std::string& content, const std::string& version = "99.0.0") {
    spit(file, content);
    Release r;
    r.manifest.version = version;
    r.manifest.url = server.url() + "/pkg";
    r.manifest.signature = fakes::minisign_sign(key, file);
    r.current = "0.2.13";
    r.settings.public_key = key.public_base64;
    r.settings.current_version = "0.2.13";
    r.settings.download_root = downloads.path();
    r.settings.timeout = std::chrono::milliseconds(5000);
    return r;
  }
  // The body is split by cut(4096). Content-Length is set only when sized, so the unsized reply is
  // the case the test calls chunked.
  fakes::Reply package_reply(const std::string& content, bool sized) {
    fakes::Reply reply;
    reply.content_type = "application/octet-stream";
    reply.pieces = {content};
    reply = reply.cut(4096);
    if (sized) reply.content_length = content.size();
    return reply;
  }
  // Counts entries under the download root; zero means a failed download removed its folder.
  std::size_t leftovers() { return kestrune::testing::names_in(downloads.path()).size(); }
};

// The package is 17 + 50000 = 50017 bytes. The progress callback gets each piece's size, plus the
// total only when Content-Length was sent. Before verify the folder is 0700 and the file 0600;
// verify makes the file 0700.
TEST_F(UpdateDownloadTest, APackageLandsInAPrivateFolderAndIsExecutableOnlyOnceVerified) {
  const std::string content = "#!/bin/sh\nexit 0\n" + std::string(50000, '#');
  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "with Content-Length" : "chunked");
    Release r = release(content);
    server.push("GET", "/pkg", package_reply(content, sized));
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    auto package = download(
        r, [&](std::size_t n, std::optional<std::uint64_t> total) { chunks.emplace_back(n, total); });
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(server.requests_to("/pkg").back().header("Accept"), "application/octet-stream");
    EXPECT_EQ(package->dir.parent_path(), downloads.path());
    EXPECT_EQ(mode_of(package->dir), 0700u);
    EXPECT_EQ(mode_of(package->file), 0600u);
    EXPECT_EQ(slurp(package->file), content);
    std::size_t sum = 0;
    for (auto& [n, total] : chunks) {
      sum += n;
      EXPECT_EQ(total, sized ? std::optional<std::uint64_t>(content.size()) : std::nullopt);
    }
    EXPECT_EQ(sum, content.size());
    // More than one progress call shows the body is reported piece by piece, not once at the end.
    EXPECT_GT(chunks.size(), 1u);

    auto verified = verify(*package, r);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->file(), package->file);
    EXPECT_EQ(mode_of(package->file), 0700u);
    // Removes the folder so the next iteration starts from an empty download root.
    discard(package->dir);
  }
}

TEST_F(UpdateDownloadTest, FailuresLeaveNothingBehind) {
  const std::string content = "#!/bin/sh\nexit 0\n" + std::string(50000, '#');
  // Sends the first 20000 bytes and then drops the connection. With sized, the full 50017 bytes
  // are announced, so the body falls short of its Content-Length.
  auto cut = [&](bool sized) {
    auto reply = package_reply(content.substr(0, 20000), false);
    reply.drop = true;
    if (sized) reply.content_length = content.size();
    return reply;
  };
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::uint64_t cap;
    std::string error;
  };
  // A cap of 1 << 20 (1048576 bytes) is above the package, so only the 1000-byte cap reaches the
  // size errors: once from the announced length and once while the body streams.
  const std::vector<Case> cases = {
      {"cut with a size announced", cut(true), 1 << 20,
       "Загрузка обновления прервалась. Проверьте подключение к интернету и повторите."},
      {"cut without a size", cut(false), 1 << 20,
       "Загрузка обновления прервалась. Проверьте подключение к интернету и повторите."},
      {"not found", fakes::error_reply(404, "gone", "text/plain"), 1 << 20,
       "Сервер обновлений ответил ошибкой 404 на загрузку пакета. Повторите позже."},
      {"announced size over the cap", package_reply(content, true), 1000,
       "Пакет обновления больше 1000 байт — загрузка остановлена."},
      {"body over the cap", package_reply(content, false), 1000,
       "Пакет обновления больше 1000 байт — загрузка остановлена."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = release(content);
    r.settings.max_package_bytes = c.cap;
    server.push("GET", "/pkg", c.reply);
    auto package = download(r, nullptr);
    ASSERT_FALSE(package);
    EXPECT_TRUE(package.error().starts_with(c.error)) << package.error();
    // Every failure must remove its folder, checked after each case.
    EXPECT_EQ(leftovers(), 0u);
  }

  // A package that does not verify, and a release that is not newer, never become executable.
  for (const std::string& version : {std::string("99.0.0"), std::string("0.2.13"), std::string("0.1.0")}) {
    SCOPED_TRACE(version);
    Release r = release(content, version);
    std::string served = version == "99.0.0" ? content + "tampered" : content;
    server.push("GET", "/pkg", package_reply(served, true));
    auto package = download(r, nullptr);
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(mode_of(package->file), 0600u);
    auto verified = verify(*package, r);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(),
              version == "99.0.0"
                  ? "Подпись не подходит к загруженному пакету обновления — установка отменена."
                  : "Обновление отклонено: версия " + version + " не новее установленной 0.2.13.");
    EXPECT_EQ(leftovers(), 0u);
  }

  // A package signed as another release, offered under a newer number.
  for (const auto& [comment, ok] : std::vector<std::pair<std::string, bool>>{
           {"kestrune 0.1.0 linux-x86_64", false}, {"kestrune 99.0.0 linux-x86_64", true}, {"built by hand", true}}) {
    SCOPED_TRACE(comment);
    Release r = release(content);
    r.manifest.signature = fakes::minisign_sign(key, file, false, comment);
    server.push("GET", "/pkg", package_reply(content, true));
    auto package = download(r, nullptr);
    ASSERT_TRUE(package) << package.error();
    auto verified = verify(*package, r);
    EXPECT_EQ(bool(verified), ok);
    if (!ok) {
      EXPECT_EQ(verified.error(),
                "Обновление отклонено: подписан пакет версии 0.1.0, а предложена версия 99.0.0.");
    }
    // An accepted package's folder is removed by hand so the next case starts clean.
    if (verified) discard(package->dir);
  }

  // The download itself never follows a feed to another kind of address.
  Release r = release(content);
  // A file: address is refused before any folder is made, with the feed error prefix.
  r.manifest.url = "file:///etc/passwd";
  EXPECT_EQ(download(r, nullptr).error(),
            "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: адрес пакета не http "
            "и не https.");
  EXPECT_EQ(leftovers(), 0u);
}

// check expands the endpoint template, fetches the feed with Accept: application/json and parses
// it. The server matches the path without the ?v= query. The signature is made over the public key
// file rather than a package, yet check still returns the release.
TEST_F(UpdateDownloadTest, TheCheckReadsTheFeed) {
  Settings s;
  s.endpoint = server.url() + "/{{target}}-{{arch}}/latest.json?v={{current_version}}";
  s.public_key = key.public_text;
  s.current_version = "0.2.13";
  s.timeout = std::chrono::milliseconds(5000);
  const std::string path = "/linux-x86_64/latest.json";
  const json::Json manifest = {
      {"version", "0.3.0"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", server.url() + "/pkg"}, {"signature", fakes::minisign_sign(key, dir / "release.pub")}}}}}};

  server.push("GET", path, fakes::json_reply(manifest));
  auto found = check(s);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  EXPECT_EQ((*found)->manifest.version, "0.3.0");
  EXPECT_EQ((*found)->current, "0.2.13");
  auto req = server.requests_to(path).at(0);
  EXPECT_EQ(req.header("Accept"), "application/json");

  // A 204 reply means no update: a success holding nothing.
  fakes::Reply no_content = fakes::error_reply(204, "", "text/plain");
  server.push("GET", path, no_content);
  auto none = check(s);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  server.push("GET", path, fakes::error_reply(500, "down", "text/plain"));
  EXPECT_EQ(check(s).error(), "Сервер обновлений ответил ошибкой 500. Повторите позже.");

  json::Json bad_signature = manifest;
  bad_signature["platforms"]["linux-x86_64"]["signature"] = "nonsense";
  server.push("GET", path, fakes::json_reply(bad_signature));
  // An unparsable signature in the feed fails the check.
  EXPECT_EQ(check(s).error(), "Подпись обновления не читается: это не подпись minisign.");

  // Without a key no request is made at all.
  const auto asked = server.requests_to(path).size();
  s.public_key = "";
  EXPECT_EQ(check(s).error(), kNotSetUp);
  EXPECT_FALSE(updates_set_up(s));
  s.public_key = " \n";
  EXPECT_EQ(check(s).error(), kNotSetUp);
  EXPECT_FALSE(updates_set_up(s));
  EXPECT_EQ(server.requests_to(path).size(), asked);
}

// The start delay defaults to 8000 ms. The variable is read only with test hooks, and a value that
// is not a number falls back to the default.
TEST(UpdateStart, TheCheckAtStartWaitsEightSecondsUnlessATestShortensIt) {
  struct Case {
    std::optional<std::string> value;
    bool test_hooks;
    int ms;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true, 8000},
                                         {"0", true, 0},
                                         {"soon", true, 8000},
                                         // Only a program started with its test hooks listens.
                                         {"0", false, 8000},
                                         {"250", false, 8000}}) {
    // ScopedEnv sets the variable, or leaves it unset for nullopt, for this iteration only.
    ScopedEnv env(update::kStartDelayVariable, c.value);
    EXPECT_EQ(update::start_delay(c.test_hooks), std::chrono::milliseconds(c.ms))
        << c.value.value_or("(unset)") << (c.test_hooks ? " with" : " without") << " test hooks";
  }
}

}  // namespace
}  // namespace kestrune::shell::updater
