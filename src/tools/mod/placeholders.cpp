#include "tools/mod/placeholders.hpp"

#include <string>
#include <utility>

namespace kestrune::tools {

namespace {

using json::Json;

// A tool registered by its own file replaces all of this; until then a call says the tool is missing.
Json object_schema() {
  return {{"type", "object"}, {"properties", Json::object()}};
}

// ToolExecute is a plain function pointer and cannot capture anything, so each index gets its own
// instantiation with the name baked in.
template <std::size_t I>
Result<std::string> unavailable(const ToolContext&, const ToolArgs&) {
  return fail(std::string("инструмент пока недоступен: ") + kToolNames[I]);
}

template <std::size_t I>
ToolDef placeholder(const char* description, ToolSchema schema) {
  return ToolDef{kToolNames[I], description, schema, unavailable<I>};
}

}  // namespace

std::array<ToolDef, kToolCount> placeholder_tools() {
  // Every index from 0 to kToolCount - 1 has to appear here. An element left out would be
  // value-initialised, with an empty name and null schema and execute.
  return {placeholder<0>("", object_schema),
          placeholder<1>("", object_schema),
          placeholder<2>("", object_schema),
          placeholder<3>("", object_schema),
          placeholder<4>("", object_schema),
          placeholder<5>("", object_schema),
          placeholder<6>("", object_schema),
          placeholder<7>("", object_schema),
          placeholder<8>("", object_schema),
          placeholder<9>("", object_schema),
          placeholder<10>("", object_schema),
          placeholder<11>("", object_schema),
          placeholder<12>("", object_schema),
          placeholder<13>("", object_schema)};
}

}  // namespace kestrune::tools
