/*
 * Asks polkit over the system D-Bus whether a process with a given pid and uid may perform an
 * action, and sorts the outcome into granted, refused or unavailable with a reason. The
 * asynchronous check runs on a private main context made the thread default, and AskPolkit
 * iterates that context until CheckDone records the result. For non-interactive checks, a timeout
 * source cancels the request. GRef and GErrorRef release the GObjects and the GError on every
 * return path.
 */
#include <gio/gio.h>
#include <polkit/polkit.h>

#include <memory>
#include <string>

#include "platform/Security.h"

namespace platform::security {

namespace {

struct GObjectUnref {
  void operator()(void* objectP) const { g_object_unref(objectP); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* errorP) const { g_error_free(errorP); }
};
using GErrorRef = std::unique_ptr<GError, GErrorFree>;

// A check without a prompt must not hold its caller (the daemon's command thread) when polkitd
// hangs; a prompt waits for a person.
constexpr guint k_uninteractiveSeconds = 25;

struct Check {
  GRef<PolkitAuthorizationResult> result;
  GErrorRef error;
  // Set by CheckDone; the waiting loop in AskPolkit ends on it.
  bool done = false;
};

void CheckDone(GObject* sourceP, GAsyncResult* resultP, gpointer checkP) {
  auto* check = static_cast<Check*>(checkP);
  GError* errorP = nullptr;
  // When the check fails, the finish call returns null and fills errorP, so error holds the reason
  // whenever result is null.
  check->result.reset(polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(sourceP), resultP, &errorP));
  check->error.reset(errorP);
  check->done = true;
}

gboolean CancelCheck(gpointer cancellableP) {
  g_cancellable_cancel(G_CANCELLABLE(cancellableP));
  // The timeout fires once: its source is removed after cancelling, and the pending check then
  // finishes with G_IO_ERROR_CANCELLED.
  return G_SOURCE_REMOVE;
}

bool PolkitIsAbsent(const GError* errorP) {
  // Only errors sent back by the remote side carry a D-Bus error name; these two names mean
  // nothing owns polkit's bus name.
  if (!g_dbus_error_is_remote_error(errorP)) return false;
  std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(errorP), g_free);
  std::string text = name ? name.get() : "";
  return text == "org.freedesktop.DBus.Error.ServiceUnknown" || text == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace

PolkitAnswer AskPolkit(const char* action, pid_t pid, uid_t uid, bool allowInteraction, std::string* o_reason) {
  std::string ignored;
  // Callers may pass null for the reason; it is then written to a local string and dropped.
  std::string& reason = o_reason != nullptr ? *o_reason : ignored;
  reason.clear();
  GError* errorP = nullptr;
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &errorP));
  if (!bus) {
    g_clear_error(&errorP);
    reason = "no system bus";
    return PolkitAnswer::unavailable;
  }
  // The bus is shared with the process's other users of it; its restart must not end the process.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  GRef<PolkitAuthority> authority(polkit_authority_get_sync(nullptr, &errorP));
  if (!authority) {
    reason = errorP != nullptr ? errorP->message : "no polkit authority";
    g_clear_error(&errorP);
    return PolkitAnswer::unavailable;
  }
  // A start time of 0 lets polkit look up the process's start time itself.
  GRef<PolkitSubject> subject(polkit_unix_process_new_for_owner(pid, 0, static_cast<gint>(uid)));
  GRef<GCancellable> cancellable(g_cancellable_new());
  // A context of our own, so that the answer is awaited here whatever loop the caller runs.
  GMainContext* contextP = g_main_context_new();
  // Pushed before the call below because a GIO asynchronous call delivers its callback on the
  // thread-default context current when the call is made; without the push, CheckDone would be
  // dispatched elsewhere and this loop would not see it.
  g_main_context_push_thread_default(contextP);
  Check check;
  polkit_authority_check_authorization(
      authority.get(), subject.get(), action, nullptr,
      allowInteraction ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE,
      cancellable.get(), CheckDone, &check);
  GSource* timeoutP = nullptr;
  // Interactive checks get no limit, since an authentication prompt waits for a person.
  if (!allowInteraction) {
    timeoutP = g_timeout_source_new_seconds(k_uninteractiveSeconds);
    g_source_set_callback(timeoutP, CancelCheck, cancellable.get(), nullptr);
    g_source_attach(timeoutP, contextP);
  }
  while (!check.done) g_main_context_iteration(contextP, TRUE);
  // The timeout source is destroyed before the context is released, so it cannot fire later
  // against the freed cancellable.
  if (timeoutP != nullptr) {
    g_source_destroy(timeoutP);
    g_source_unref(timeoutP);
  }
  g_main_context_pop_thread_default(contextP);
  g_main_context_unref(contextP);

  // Absence of polkit on the bus and this function's own cancellation count as unavailable; any
  // other error is a refusal carrying polkit's message.
  if (check.error) {
    if (PolkitIsAbsent(check.error.get())) {
      reason = "polkitd is not running";
      return PolkitAnswer::unavailable;
    }
    if (g_error_matches(check.error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      reason = "polkitd did not answer";
      return PolkitAnswer::unavailable;
    }
    reason = check.error->message;
    return PolkitAnswer::refused;
  }
  if (polkit_authorization_result_get_is_authorized(check.result.get())) return PolkitAnswer::granted;
  reason = polkit_authorization_result_get_is_challenge(check.result.get())
               ? "polkit asks for authentication, and no agent gave it"
               : "polkit refused it";
  return PolkitAnswer::refused;
}

}  // namespace platform::security
