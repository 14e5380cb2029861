/*
 * Turns the update feed's JSON reply into the release to offer, or none, and builds the feed's
 * address from its template. parse_manifest reads the version first and compares it with the
 * running one, so an equal or older release yields none before notes, date or platforms are looked
 * at. Only a newer release must also carry a package for this platform. Fields are read through
 * field_text and optional_text, whose failures are user-facing text with kPrefix in front. The
 * date is checked and reshaped by display_date, which relies on digits and days_in_month.
 */
#include "shell/updater/manifest.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"
#include "shell/updater/version.hpp"

namespace kestrune::shell::updater {
namespace {

// The user reads these: what was wrong with the feed's answer, in words, without the JSON reader's
// own text.
constexpr std::string_view kPrefix =
    "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: ";

// A missing key and a value that is not text fail with different messages; `where` follows the key
// name, as " у linux-x86_64" for a platform entry.
Result<std::string> field_text(const json::Json& object, const std::string& key, std::string_view where) {
  if (!object.contains(key)) return fail(fmt::format("{}нет поля «{}»{}.", kPrefix, key, where));
  auto v = json::read_string(object.at(key));
  if (!v) return fail(fmt::format("{}поле «{}»{} не текст.", kPrefix, key, where));
  return *v;
}

// Missing and null both give an empty optional; only a present value that is not text fails.
Result<std::optional<std::string>> optional_text(const json::Json& object, const std::string& key) {
  if (!object.contains(key) || object.at(key).is_null()) return std::optional<std::string>();
  auto v = json::read_string(object.at(key));
  if (!v) return fail(fmt::format("{}поле «{}» не текст.", kPrefix, key));
  return std::optional<std::string>(*v);
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Checking the end first keeps every read in range; on a non-digit, `out` holds a partial number
  // that callers discard along with the false.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not. The month must be 1 to 12, and
  // display_date checks that before calling.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

Result<std::string> display_date(std::string_view s) {
  const std::string bad = fmt::format("{}дата «{}» в поле «pub_date» записана не по RFC 3339.", kPrefix, s);
  int year, month, day, hour, minute, second;
  // The year is read first, which also needs four bytes; the length check then covers every index
  // up to 18. Each field sits at a fixed place, as in "2026-12-01T10:00:00".
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return fail(bad);
  }
  // A leap second (60) is refused, and so is 2026-02-29, since that February has 28 days.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return fail(bad);
  }
  std::size_t pos = 19;
  std::string fraction;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') fraction += s[pos++];
    if (fraction.empty()) return fail(bad);
    // Nanoseconds are the finest step kept.
    if (fraction.size() > 9) fraction.resize(9);
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // By here ".500" has become "5"; a missing fraction or ".000" gives "0".
  if (fraction.empty()) fraction = "0";
  std::string offset;
  std::string_view rest = s.substr(pos);
  if (rest == "Z" || rest == "z") {
    offset = "+00:00:00";
  } else {
    int oh, om;
    // Only "±HH:MM" with nothing after it is accepted: "+03:00" becomes "+03:00:00", and "-00:00"
    // becomes "+00:00:00".
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !digits(rest, 1, 2, oh) || rest[3] != ':' ||
        !digits(rest, 4, 2, om) || oh > 23 || om > 59) {
      return fail(bad);
    }
    // A zero offset has no sign of its own.
    char sign = (oh == 0 && om == 0) ? '+' : rest[0];
    offset = fmt::format("{}{:02}:{:02}:00", sign, oh, om);
  }
  // The hour uses plain {}, so 09 prints as "9" while the other fields keep two digits.
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", year, month, day, hour, minute, second,
                     fraction, offset);
}

Result<std::optional<ManifestRelease>> parse_manifest(std::string_view body, std::string_view current,
                                                      std::string_view platform_key) {
  auto doc = json::read_json_text(body, {.depth_budget = 32});
  if (!doc) return fail(std::string(kPrefix) + "это не JSON.");
  const json::Json& root = doc->value;
  if (!root.is_object()) return fail(std::string(kPrefix) + "это не объект JSON.");

  ManifestRelease out;
  out.version = TRY(field_text(root, "version", ""));
  auto offered = parse_version(out.version);
  if (!offered) return fail(std::string(kPrefix) + offered.error() + ".");
  auto running = parse_version(current);
  if (!running) return fail(std::string(kPrefix) + running.error() + ".");
  // Only a newer release counts: an equal or older one is never offered, so never installed.
  if (compare_versions(*offered, *running) <= 0) return std::optional<ManifestRelease>();

  out.notes = TRY(optional_text(root, "notes"));
  // A pub_date that is present but not RFC 3339 fails the whole manifest, even for a newer
  // release.
  if (auto date = TRY(optional_text(root, "pub_date"))) out.date = TRY(display_date(*date));

  if (!root.contains("platforms") || !root.at("platforms").is_object()) {
    return fail(
        fmt::format("{}{}.", kPrefix,
                    root.contains("platforms") ? "поле «platforms» не объект" : "нет поля «platforms»"));
  }
  const json::Json& platforms = root.at("platforms");
  const std::string key(platform_key);
  if (!platforms.contains(key)) {
    return fail(fmt::format("{}в выпуске {} нет пакета для {}.", kPrefix, out.version, platform_key));
  }
  const json::Json& entry = platforms.at(key);
  if (!entry.is_object()) return fail(fmt::format("{}запись «{}» не объект.", kPrefix, key));
  const std::string where = " у " + key;
  out.url = TRY(field_text(entry, "url", where));
  out.signature = TRY(field_text(entry, "signature", where));
  return std::optional<ManifestRelease>(std::move(out));
}

std::string feed_address(std::string_view endpoint, std::string_view current_version, std::string_view target,
                         std::string_view arch, std::string_view bundle_type) {
  std::string out(endpoint);
  // Placeholders are replaced in this order, so text inserted for an earlier one is scanned again
  // for the later placeholders.
  out = replace_all(std::move(out), "{{current_version}}", current_version);
  out = replace_all(std::move(out), "{{target}}", target);
  out = replace_all(std::move(out), "{{arch}}", arch);
  out = replace_all(std::move(out), "{{bundle_type}}", bundle_type);
  return out;
}

}  // namespace kestrune::shell::updater
