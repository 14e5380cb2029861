#include "tools/memory/memory_entries.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "session/hidden_folder.hpp"
#include "state/app_state.hpp"

namespace kestrune::tools::memory {
namespace {

constexpr std::size_t kMaxEntryChars = 500;
constexpr std::size_t kMinSampleChars = 4;

// The file's lines: split at "\n" with a "\r" before it dropped, and no empty line after a final line
// end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Set, not empty and valid UTF-8; anything else counts as unknown.
std::string known(std::string value) {
  return fs::valid_utf8(value) ? value : std::string();
}

// The entry line as it goes into the file, line end included.
std::string entry_line(std::string_view text) {
  return fmt::format("- {} _({} \u00B7 {})_\n", text, today_ymd(), memory_author());
}

}  // namespace

std::string today_ymd() {
  return timefmt::local_now("%Y-%m-%d");
}

std::string memory_author() {
  const char* user = std::getenv("USER");
  std::string name = known(user ? user : "");
  std::string host = known(paths::host_name());
  if (name.empty()) return host;
  if (host.empty()) return name;
  return name + "@" + host;
}

bool is_entry_line(std::string_view line) {
  const std::u32string s = text::decode(line);
  std::size_t b = 0;
  while (b < s.size() && text::is_unicode_whitespace(s[b])) ++b;
  return s.size() - b >= 2 && s[b] == U'-' && s[b + 1] == U' ';
}

std::vector<std::string> collect_words(std::string_view text) {
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t c : text::decode(text)) {
    if (!text::is_unicode_whitespace(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(text::encode(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(text::encode(word));
  return words;
}

Result<std::string> memory_save_entry(const MemoryFile& file, std::string_view text, MemoryWriteLock& lock) {
  const stdfs::path& path = file.path;
  return lock.run([&]() -> Result<std::string> {
    const std::string entry = join(collect_words(text), " ");
    if (entry.empty()) return fail("пустая запись");
    if (text::scalar_count(entry) > kMaxEntryChars)
      return fail("запись длиннее 500 символов — сформулируй урок короче");
    const MemoryDoc doc = TRY(read_memory_file(file));

    // A lesson counts as known when any entry line holds it, date and author part included: saving a
    // shorter form of an existing lesson is refused on purpose.
    const std::string needle = text::lowercase(entry);
    for (std::string_view line : split_lines(doc.text)) {
      if (is_entry_line(line) && text::lowercase(line).find(needle) != std::string::npos)
        return kAlreadySaved;
    }

    std::string bytes;
    if (doc.text.empty()) {
      bytes = memory_file_header(path);
    } else if (!doc.text.ends_with('\n')) {
      bytes = "\n";
    }
    bytes += entry_line(entry);
    // Replaced whole, never written in place, by the one writer the memory dialog's save uses too: a
    // second name planted to a file elsewhere keeps what it held, and a link the user made at the global
    // file is written through and stays. The text was just read under the lock, so the new file holds it
    // and the entry.
    TRY_VOID(write_memory_file(file, doc.text + bytes));
    return kSaved;
  });
}

Result<std::vector<std::string>> memory_search_entries(const MemoryFile& file, std::string_view query) {
  const std::vector<std::string> words = collect_words(text::lowercase(query));
  std::vector<std::string> found;
  for (std::string& entry : TRY(memory_file_entries(file))) {
    const std::string lower = text::lowercase(entry);
    bool all = true;
    for (const std::string& w : words) {
      if (lower.find(w) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) found.push_back(std::move(entry));
  }
  return found;
}

Result<std::size_t> memory_forget_entries(const MemoryFile& file, std::string_view sample,
                                          MemoryWriteLock& lock) {
  return lock.run([&]() -> Result<std::size_t> {
    const std::string needle = text::lowercase(text::trim(sample));
    if (text::scalar_count(needle) < kMinSampleChars)
      return fail("слишком короткий образец — укажи кусок текста записи");
    const MemoryDoc doc = TRY(read_memory_file(file));

    std::vector<std::string> kept;
    std::size_t dropped = 0;
    for (std::string_view line : split_lines(doc.text)) {
      if (is_entry_line(line) && text::lowercase(line).find(needle) != std::string::npos) {
        ++dropped;
      } else {
        kept.emplace_back(line);
      }
    }
    if (dropped == 0) return std::size_t{0};
    // Always ends with a line end, so a file of nothing but entries becomes a single "\n".
    TRY_VOID(write_memory_file(file, join(kept, "\n") + "\n"));
    return dropped;
  });
}

}  // namespace kestrune::tools::memory
