#include "skill_store/catalog.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <unordered_set>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "skill_store/package.hpp"
#include "tray/app_log.hpp"

namespace kestrune::skill_store {
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kTooLarge = "каталог навыков слишком большой";
constexpr const char* kInvalid = "неверный каталог навыков";
constexpr const char* kUnsupported = "неподдерживаемый каталог навыков";
constexpr const char* kNoPackage = "у навыка отсутствует пакет";
constexpr const char* kBadEntry = "неверная запись каталога навыков";

using json::Json;

// Reading a record: one reader per field in declaration order; an object names its fields, an array
// gives their values in that order (optional ones at the end may be left out).
struct Field {
  const char* name;
  bool required;
  std::function<bool(const Json&)> read;  // false: wrong type or value
};

bool read_record(const Json& v, const std::vector<Field>& fields) {
  std::size_t required = 0;
  for (const auto& f : fields) required += f.required ? 1 : 0;
  if (v.is_array()) {
    if (v.size() < required || v.size() > fields.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!fields[i].read(v[i])) return false;
    }
    return true;
  }
  if (!v.is_object()) return false;
  for (const auto& f : fields) {
    auto it = v.find(f.name);
    if (it == v.end()) {
      if (f.required) return false;
      continue;
    }
    if (!f.read(*it)) return false;
  }
  return true;
}

std::function<bool(const Json&)> text(std::string& out) {
  return [&out](const Json& v) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
}

std::function<bool(const Json&)> flag(bool& out) {
  return [&out](const Json& v) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  };
}

// Integers only: no fraction, no exponent, not negative, within `max`.
template <class T>
std::function<bool(const Json&)> whole(T& out) {
  return [&out](const Json& v) {
    if (!v.is_number_unsigned()) return false;
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
  };
}

bool read_package(const Json& v, Package& p) {
  return read_record(v, {{"url", true, text(p.url)}, {"sha256", true, text(p.sha256)}, {"size", true, whole(p.size)}});
}

bool read_skill(const Json& v, StarterSkill& s) {
  auto package = [&s](const Json& pv) {
    if (pv.is_null()) {
      s.package.reset();
      return true;
    }
    Package p;
    if (!read_package(pv, p)) return false;
    s.package = std::move(p);
    return true;
  };
  return read_record(v, {{"id", true, text(s.id)},
                         {"label", true, text(s.label)},
                         {"description", true, text(s.description)},
                         {"group", false, text(s.group)},
                         {"source", false, text(s.source)},
                         {"bundled", false, flag(s.bundled)},
                         {"installed", false, flag(s.installed)},
                         {"package", false, package}});
}

bool read_manifest(const Json& v, Manifest& m) {
  auto skills = [&m](const Json& sv) {
    if (!sv.is_array()) return false;
    // More entries than allowed make the catalog unsupported, whatever they hold: count first.
    if (sv.size() > kMaxCatalogEntries) {
      m.skills.resize(sv.size());
      return true;
    }
    m.skills.reserve(sv.size());
    for (const auto& e : sv) {
      StarterSkill s;
      if (!read_skill(e, s)) return false;
      m.skills.push_back(std::move(s));
    }
    return true;
  };
  return read_record(v, {{"schema_version", true, whole(m.schema_version)},
                         {"version", true, text(m.version)},
                         {"skills", true, skills}});
}

}  // namespace

std::string store_base() {
  const char* v = std::getenv("KESTRUNE_STORE_URL");
  std::string base = v && *v ? v : KESTRUNE_DEFAULT_STORE_URL;
  if (base.back() != '/') base += '/';
  return base;
}

std::string catalog_url() { return store_base() + "skills/latest.json"; }
std::string package_prefix() { return store_base() + "skills/packages/"; }

bool is_valid_skill_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  for (char c : id) {
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

Result<Manifest> parse_skill_catalog(std::string_view bytes) {
  if (bytes.size() > kMaxCatalogBytes) return fail(kTooLarge);
  auto doc = json::parse_strict(bytes);
  // A key twice in any object invalidates the whole text, known field or not.
  if (!doc || !doc->duplicates.empty()) return fail(kInvalid);
  Manifest m;
  // A catalog of 10,001 entries is unsupported whatever the entries hold, so their count is looked
  // at before they are read; the fields of the document itself are still read strictly.
  if (!read_manifest(doc->value, m)) return fail(kInvalid);
  if (m.schema_version != 1 || m.skills.size() > kMaxCatalogEntries || m.version.empty()) return fail(kUnsupported);

  const std::string prefix = package_prefix();
  std::unordered_set<std::string_view> ids;
  ids.reserve(m.skills.size());
  for (const auto& s : m.skills) {
    if (!s.package) return fail(kNoPackage);
    if (!is_valid_skill_id(s.id) || !ids.insert(s.id).second) return fail(kBadEntry);
    const Package& p = *s.package;
    if (!is_sha256_hex(p.sha256)) return fail(kBadEntry);
    if (p.url != prefix + p.sha256 + ".tar.gz") return fail(kBadEntry);
    if (p.size == 0 || p.size > kMaxPackageBytes) return fail(kBadEntry);
  }
  return m;
}

std::optional<Manifest> load_cached_catalog(const stdfs::path& workspace) {
  // The cache lies in the workspace's hidden folder: reached beneath the workspace without following
  // a link, and only a plain file read, so a planted link or FIFO is passed over (with a log line).
  const stdfs::path file = skill_cache_dir(workspace) / "catalog.json";
  fs::Fd dir = session::kept_folder_fd(workspace, file.parent_path(), session::FolderUse::kRead);
  int err = dir ? 0 : errno;
  struct stat st;
  if (dir && fs::stat_at(dir.get(), "catalog.json", st) && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > kMaxCatalogBytes)
    return std::nullopt;
  Result<std::string> bytes = fail("");
  if (dir) bytes = fs::read_file_at(dir.get(), "catalog.json", &err);
  if (session::is_hidden_refusal(err)) tray::log_skipped_source("каталог навыков", file, err);
  if (!bytes || bytes->size() > kMaxCatalogBytes) return std::nullopt;
  auto m = parse_skill_catalog(*bytes);
  if (!m) return std::nullopt;
  return std::move(*m);
}

json::Ordered to_json(const StarterSkill& s) {
  json::Ordered o = json::Ordered::object();
  o["id"] = s.id;
  o["label"] = s.label;
  o["description"] = s.description;
  o["group"] = s.group;
  o["source"] = s.source;
  o["bundled"] = s.bundled;
  o["installed"] = s.installed;
  if (s.package) {
    json::Ordered p = json::Ordered::object();
    p["url"] = s.package->url;
    p["sha256"] = s.package->sha256;
    p["size"] = s.package->size;
    o["package"] = std::move(p);
  } else {
    o["package"] = nullptr;
  }
  return o;
}

}  // namespace kestrune::skill_store
