#pragma once
// What the dispatcher's reader hands a command's body for the arguments its table declares (every
// argument that names a path, a name, an id, a scope or a prepared file's address). The reader takes
// each such text before any body runs: a NUL is refused, the length is held to its limit before
// anything is quoted, and a shown name is read back to its bytes. The text itself is then taken out
// of the call's arguments, so a body reaches only the read value, never the text it came from.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kestrune::app {

// One argument as read. For a path of the path rules (a tool path, an attachment): `raw` is the text
// with the white space at its ends taken off, read back to its bytes, and `front` and `back` the white
// space taken off (kept only where a name could hold it), which the path rules' twin check asks about.
// For a prepared file's address: its bytes. For an id, a scope, a skill's name or an absolute path the
// program takes as it is: the text itself.
struct ReadValue {
  std::string raw;
  std::string front, back;
  // The text as given, as a refusal may quote it: short (fs::typed_text_cut), never the text whole.
  std::string quoted;
  // Why the reader did not take it, for an argument whose body answers each item on its own (the
  // import); such an item's `raw` is empty.
  std::optional<std::string> refused;

  // The one text that the path rules read back to this very path, its twin check included: for the
  // rules that take a text.
  std::string form() const { return front + fs::shown_name(raw) + back; }
};

class ReadArgs {
 public:
  ReadArgs() = default;
  explicit ReadArgs(std::string command) : command_(std::move(command)) {}

  void set(std::string key, ReadValue value) { one_[std::move(key)] = std::move(value); }
  void set_list(std::string key, std::vector<ReadValue> values) {
    lists_[std::move(key)] = std::move(values);
  }

  // A required argument; the argument error the page knows when it was not given.
  Result<ReadValue> one(std::string_view key) const;
  // An optional one: none when missing or null.
  std::optional<ReadValue> opt(std::string_view key) const;
  Result<std::vector<ReadValue>> list(std::string_view key) const;
  // The raw value of a required one, and of an optional one (never failing; a Result to read like the
  // call's own arguments).
  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  // The raw values of a list.
  Result<std::vector<std::string>> raws(std::string_view key) const;
  // The forms of a list of paths (ReadValue::form).
  Result<std::vector<std::string>> forms(std::string_view key) const;

 private:
  std::string missing(std::string_view key) const;
  std::string command_;
  std::map<std::string, ReadValue, std::less<>> one_;
  std::map<std::string, std::vector<ReadValue>, std::less<>> lists_;
};

}  // namespace kestrune::app
