/*
 * Holds command bodies in one process-wide map built on first use, so static registrations from
 * other files find it ready. A repeated name replaces the earlier body.
 */
#include "app/command_registry.hpp"

#include <map>
#include <string>

namespace kestrune::app {
namespace {

std::map<std::string, Body, std::less<>>& registry() {
  static std::map<std::string, Body, std::less<>> r;
  return r;
}

}  // namespace

bool register_command(std::string_view name, Body body) {
  registry()[std::string(name)] = body;
  return true;
}

Body registered_body(std::string_view name) {
  auto& r = registry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second;
}

std::vector<std::string_view> registered_names() {
  std::vector<std::string_view> out;
  // The names come out in the map's sorted order.
  for (const auto& [name, body] : registry()) out.push_back(name);
  return out;
}

}  // namespace kestrune::app
