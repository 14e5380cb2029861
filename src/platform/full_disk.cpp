#include "platform/full_disk.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

namespace kestrune::fs {
namespace {

std::atomic<bool> g_active{false};
std::mutex g_mutex;
std::optional<std::filesystem::path> g_folder;

}  // namespace

void set_full_disk_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(g_mutex);
  g_folder = folder ? std::optional(folder->lexically_normal()) : std::nullopt;
  g_active.store(g_folder.has_value());
}

bool on_full_disk(const std::filesystem::path& path) {
  // Every write of the program asks: without the test's folder the answer costs one load.
  if (!g_active.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(g_mutex);
  if (!g_folder) return false;
  const auto& full = *g_folder;
  auto target = path.lexically_normal();
  // Compared by components: a folder's sibling whose name merely starts the same is not below it.
  auto folder_end = std::find_if(full.begin(), full.end(), [](const auto& c) { return c.empty(); });
  auto [f, t] = std::mismatch(full.begin(), folder_end, target.begin(), target.end());
  return f == folder_end;
}

bool on_full_disk_at(int dir, const std::filesystem::path& name) {
  if (!g_active.load(std::memory_order_relaxed)) return false;
  std::error_code ec;
  auto folder = std::filesystem::read_symlink(std::filesystem::path("/proc/self/fd") / std::to_string(dir), ec);
  return !ec && on_full_disk(folder / name);
}

}  // namespace kestrune::fs
