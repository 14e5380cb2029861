#include "platform/credentials.hpp"

#include <libsecret/secret.h>

#include <functional>

namespace kestrune::credentials {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"ru.kestrune.desktop.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// One asynchronous call's answer. Heap-held: when the call is abandoned after its limit, a late
// answer still finds it (the context that would deliver it is never run again, so it stays put).
struct Waiter {
  GAsyncResult* result = nullptr;
  bool timed_out = false;
};

void on_answer(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Waiter*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_limit(gpointer data) {
  static_cast<Waiter*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

std::string error_text(GError* error, const char* fallback) {
  std::string out = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return out;
}

// Starts a call on a private main context of this thread and runs that context until the answer
// arrives or the limit passes; `finish` reads the answer. After the limit the call is cancelled and
// given a short while to say so; past that it is abandoned.
template <class T>
Result<T> call(const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start,
               const std::function<Result<T>(GAsyncResult*)>& finish, std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  auto* waiter = new Waiter;
  start(cancel, on_answer, waiter);

  auto run_until = [&](std::chrono::milliseconds ms) {
    waiter->timed_out = false;
    GSource* limit_source = g_timeout_source_new(static_cast<guint>(std::max<long long>(1, ms.count())));
    g_source_set_callback(limit_source, on_limit, waiter, nullptr);
    g_source_attach(limit_source, context);
    while (!waiter->result && !waiter->timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(limit_source);
    g_source_unref(limit_source);
  };
  run_until(limit);
  bool late = false;
  if (!waiter->result) {
    late = true;
    g_cancellable_cancel(cancel);
    run_until(std::chrono::milliseconds(2000));
  }
  g_main_context_pop_thread_default(context);
  g_object_unref(cancel);
  if (!waiter->result) {
    // Abandoned: the waiter and the context stay for an answer that nobody will deliver.
    return fail("хранилище паролей не ответило вовремя");
  }
  Result<T> out = finish(waiter->result);
  g_object_unref(waiter->result);
  delete waiter;
  g_main_context_unref(context);
  if (late) return fail("хранилище паролей не ответило вовремя");
  return out;
}

}  // namespace

Result<std::optional<std::string>> read_secret(const Entry& entry, std::chrono::milliseconds limit) {
  using Value = std::optional<std::string>;
  return call<Value>(
      [&](GCancellable* cancel, GAsyncReadyCallback cb, gpointer data) {
        secret_password_lookup(schema(), cancel, cb, data, "service", entry.service.c_str(), "user",
                               entry.user.c_str(), nullptr);
      },
      [](GAsyncResult* result) -> Result<Value> {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish(result, &error);
        if (error) return fail(error_text(error, "Secret Service error"));
        if (!secret) return Value{};
        std::string out = secret;
        secret_password_free(secret);
        return Value{std::move(out)};
      },
      limit);
}

Status store_secret(const Entry& entry, std::string_view secret, std::chrono::milliseconds limit) {
  std::string text(secret);
  std::string label = entry.label();
  auto stored = call<bool>(
      [&](GCancellable* cancel, GAsyncReadyCallback cb, gpointer data) {
        secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), cancel, cb, data,
                              "service", entry.service.c_str(), "user", entry.user.c_str(), nullptr);
      },
      [](GAsyncResult* result) -> Result<bool> {
        GError* error = nullptr;
        if (!secret_password_store_finish(result, &error)) return fail(error_text(error, "Secret Service error"));
        return true;
      },
      limit);
  if (!stored) return fail(stored.error());
  return {};
}

Status delete_secret(const Entry& entry, std::chrono::milliseconds limit) {
  auto cleared = call<bool>(
      [&](GCancellable* cancel, GAsyncReadyCallback cb, gpointer data) {
        secret_password_clear(schema(), cancel, cb, data, "service", entry.service.c_str(), "user",
                              entry.user.c_str(), nullptr);
      },
      [](GAsyncResult* result) -> Result<bool> {
        GError* error = nullptr;
        // False without an error: there was nothing to delete.
        if (!secret_password_clear_finish(result, &error) && error) {
          return fail(error_text(error, "Secret Service error"));
        }
        return true;
      },
      limit);
  if (!cleared) return fail(cleared.error());
  return {};
}

}  // namespace kestrune::credentials
