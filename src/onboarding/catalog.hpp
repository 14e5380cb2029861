#pragma once
// The starter-skill cards of the onboarding screen: the built-in ones, the store's catalog (recent
// local copy, fresh download, or an older copy), and the skills already on the computer.
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/json.hpp"
#include "skill_store/catalog.hpp"

namespace kestrune::onboarding {

struct OnboardingCatalog {
  std::vector<skill_store::StarterSkill> skills;
  std::string source;  // "s3", "cache" or "offline"
  std::string message;
};

// The eight built-in cards in list order.
std::vector<skill_store::StarterSkill> builtin_starter_cards();

// Blocking; never fails: a store or cache problem ends in a fallback with its own message.
OnboardingCatalog onboarding_catalog_task(const config::Config& config);

// The command's answer, its keys in this order: {"skills": [...], "source": "...", "message": "..."}.
json::Ordered catalog_answer(const OnboardingCatalog& catalog);

}  // namespace kestrune::onboarding
