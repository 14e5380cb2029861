#pragma once
// The system prompt, built anew at every step from fixed instructions and what is true at that
// moment: the date, the workspace, Python, the connected folders and their AGENTS.md, the skills, the
// memory notes and USER.md, the mode and the step budget.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "session/workspace_context.hpp"
#include "state/app_state.hpp"

namespace kestrune::agent {

struct PromptInputs {
  std::uint64_t step = 1;
  std::uint64_t max_steps = 1;  // 0 reads as 1
  std::string mode;
  const session::WorkspaceContext* workspace = nullptr;
  std::optional<std::string> session_project;
  state::PythonInfo python;
  // What the python tool's description names too: the data-work packages the environment holds.
  std::vector<std::string> python_packages;
  std::vector<state::SkillEntry> skills;
  bool skills_loaded = false;
  state::MemoryPaths memory;
  std::string date;  // "%Y-%m-%d", local
};

// The newest entries of a memory file that fit in 6000 characters (one more per entry), oldest first,
// each followed by "\n"; a count of the left-out ones first when there are any. With `root`, the file
// is that workspace's own, read as state::read_memory_entries reads it.
std::string recent_memory_entries(const std::filesystem::path& path,
                                  const std::optional<std::filesystem::path>& root = std::nullopt);

// Never fails: whatever cannot be read is left out.
std::string build_system_prompt(const PromptInputs& in);

// The step's inputs from the shared state: the skills and their loaded flag, and today's date.
PromptInputs prompt_inputs(state::AppState& state, std::uint64_t step, std::uint64_t max_steps,
                           const std::string& mode, const session::WorkspaceContext& workspace,
                           const std::optional<std::string>& project, const state::PythonInfo& python,
                           const state::MemoryPaths& memory);

}  // namespace kestrune::agent
