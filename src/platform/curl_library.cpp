/*
 * Opens libcurl at run time, fills one table with the entry points the program calls, and runs
 * libcurl's global initialisation. The function-local static in curl_library makes the first
 * caller, on any thread, do the load once; every later call gets that same table or that same
 * stored failure, never a retry.
 */
#include "platform/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace kestrune::platform {
namespace {

struct Loaded {
  CurlLibrary lib{};
  bool ok = false;
  std::string error;
};

template <typename F>
bool bind(void* handle, const char* name, F& out, std::string& error) {
  // dlsym's address is cast straight to the field's pointer type `F`; a missing symbol leaves the
  // field null.
  out = reinterpret_cast<F>(::dlsym(handle, name));
  // Only the first missing name is recorded.
  if (!out && error.empty()) error = std::string("libcurl has no ") + name;
  return out != nullptr;
}

Loaded load() {
  Loaded l;
  // The soname the program was built against; kept for the life of the process.
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    l.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
    return l;
  }
  CURLcode (*global_init)(long) = nullptr;
  auto& c = l.lib;
  bool ok = bind(h, "curl_global_init", global_init, l.error);
  // The lookup runs before `&& ok`, so each one is attempted even after an earlier one fails.
  ok = bind(h, "curl_easy_init", c.easy_init, l.error) && ok;
  ok = bind(h, "curl_easy_setopt", c.easy_setopt, l.error) && ok;
  ok = bind(h, "curl_easy_perform", c.easy_perform, l.error) && ok;
  ok = bind(h, "curl_easy_getinfo", c.easy_getinfo, l.error) && ok;
  ok = bind(h, "curl_easy_cleanup", c.easy_cleanup, l.error) && ok;
  ok = bind(h, "curl_easy_strerror", c.easy_strerror, l.error) && ok;
  ok = bind(h, "curl_slist_append", c.slist_append, l.error) && ok;
  ok = bind(h, "curl_slist_free_all", c.slist_free_all, l.error) && ok;
  ok = bind(h, "curl_url", c.url, l.error) && ok;
  ok = bind(h, "curl_url_set", c.url_set, l.error) && ok;
  ok = bind(h, "curl_url_get", c.url_get, l.error) && ok;
  ok = bind(h, "curl_url_cleanup", c.url_cleanup, l.error) && ok;
  ok = bind(h, "curl_free", c.free, l.error) && ok;
  if (!ok) return l;
  // Reached only when every symbol resolved.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.error = "cannot initialise libcurl (code " + std::to_string(static_cast<int>(rc)) + ")";
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

const CurlLibrary* curl_library(std::string* error) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.lib;
}

}  // namespace kestrune::platform
