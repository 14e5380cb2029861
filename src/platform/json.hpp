#pragma once
// The one strict JSON reader of the program, and the helpers that read records from parsed values
// with error texts in one wording ("invalid type: FOUND, expected EXPECTED").
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kestrune::json {

using Json = nlohmann::json;             // built values: keys in byte order
using Ordered = nlohmann::ordered_json;  // records written from a fixed structure

// A key that stood twice in one object. The later value is kept in the tree; readers of records
// consult this list because a repeated field fails a record while a repeated map key does not.
struct Duplicate {
  std::string pointer;  // JSON pointer of the object
  std::string key;
};

struct Document {
  Json value;
  std::vector<Duplicate> duplicates;
  // How many string escapes were half a surrogate pair without its other half (only counted with
  // `keep_lone_surrogates`; otherwise such a text does not parse).
  std::size_t lone_surrogates = 0;
};

struct ParseOptions {
  // Every array or object entered spends one unit; entering one with a single unit left fails.
  int depth_budget = 128;
  // A "\uD83D" escape without its other half fails the parse unless this is set: then the half is
  // kept in its string as three bytes of generalized UTF-8 (ED A0..BF xx), which valid UTF-8 never
  // holds, so that a reader of text cut into documents by UTF-16 units can join it with the other
  // half from the next document. Such strings are not valid UTF-8 until joined or replaced.
  bool keep_lone_surrogates = false;
};

// Parses a whole text: white space (space, tab, CR, LF) may surround the value, anything else fails,
// a byte-order mark included. Strings must be valid UTF-8, and so must their escapes (no lone
// surrogate halves) unless the options keep them.
Result<Document> parse_strict(std::string_view text, ParseOptions options = {});

// "Failed to read JSON: " and the reader's description.
Result<Document> read_json_text(std::string_view text, ParseOptions options = {});

// Compact text; bad UTF-8 is replaced, never thrown on.
std::string dump(const Json& value);
std::string dump(const Ordered& value);
std::string dump_pretty(const Ordered& value);
// Appends `value` to `out` as dump_pretty() writes it when it stands `depth` levels deep (two blanks
// a level), its keys in byte order; a record written piece by piece needs no ordered copy of it.
void append_pretty(std::string& out, const Json& value, unsigned depth);

// Converts a parsed value into one that keeps insertion order (for records written field by field).
Ordered to_ordered(const Json& value);
Json to_sorted(const Ordered& value);

// What a value is, in the reader's wording: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence, map.
std::string describe(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

// A position inside a parsed document, for reading records.
class Cursor {
 public:
  Cursor(const Json& value, const std::vector<Duplicate>* duplicates, std::string pointer = "")
      : value_(&value), duplicates_(duplicates), pointer_(std::move(pointer)) {}
  explicit Cursor(const Document& doc) : Cursor(doc.value, &doc.duplicates) {}

  const Json& value() const { return *value_; }
  Cursor child(const std::string& key) const;
  Cursor child(std::size_t index) const;
  // True when `key` stood more than once in this object.
  bool repeated(std::string_view key) const;

 private:
  const Json* value_;
  const std::vector<Duplicate>* duplicates_;
  std::string pointer_;
};

// Readers of single values, failing with the reader's wording.
Result<std::string> read_string(const Json& v);
Result<bool> read_bool(const Json& v);
Result<std::uint64_t> read_u64(const Json& v);
Result<std::vector<std::string>> read_string_list(const Json& v);

// Checks that no field of `fields` stood twice in the object at `c`: "duplicate field `K`".
Status check_repeated_fields(const Cursor& c, std::initializer_list<std::string_view> fields);

}  // namespace kestrune::json
