/*
 * Sends desktop notifications to the freedesktop service over a private session-bus connection and
 * routes clicks back to callbacks. connect opens the connection and subscribes to the service's
 * ActionInvoked and NotificationClosed signals, with Impl as their data. show asks the service
 * once whether it reads body markup, sends Notify, and stores the callback under the returned id.
 * on_action runs that callback for a "default" action, and on_closed drops it. The callback map is
 * the state that show and both handlers share, guarded by m.
 */
#include "platform/notifications/desktop_notifications.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <mutex>

namespace velmora::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 10000;

// Takes the GError and frees it, so callers must not touch it afterwards.
std::string error_text(GError* error) {
  std::string message;
  if (error->domain == G_DBUS_ERROR) {
    // Remote errors carry the bus error name in front of the message.
    gchar* remote = g_dbus_error_get_remote_error(error);
    // Strips the remote error-name prefix from the message; the name returned by the first call is
    // only freed.
    if (remote) g_dbus_error_strip_remote_error(error);
    g_free(remote);
  }
  message = error->message ? error->message : "";
  char code[32];
  // The code is written in hex, for example 42 gives "(0x0000002A)". With an empty message, only
  // that part is returned.
  std::snprintf(code, sizeof code, "(0x%08X)", static_cast<unsigned>(error->code));
  g_error_free(error);
  return message.empty() ? std::string(code) : message + " " + code;
}

}  // namespace

struct DesktopNotifications::Impl {
  GDBusConnection* connection = nullptr;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  // Empty until GetCapabilities succeeds once; a failed query is asked again on the next show.
  std::optional<bool> body_markup;
  std::mutex m;  // the callbacks; touched on the event loop only, guarded anyway
  // Keyed by the id Notify returned. An entry stays until the service reports that id closed.
  std::map<std::uint32_t, std::shared_ptr<std::function<void()>>> on_click;

  // Unsubscribes before closing the connection, so no handler can run with a freed Impl as its
  // data.
  ~Impl() {
    if (connection) {
      if (action_subscription) g_dbus_connection_signal_unsubscribe(connection, action_subscription);
      if (closed_subscription) g_dbus_connection_signal_unsubscribe(connection, closed_subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }

  static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Signals of any other shape are ignored.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    // "&s" borrows the string from parameters; it stays valid while the handler runs.
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (std::string_view(action) != "default") return;
    std::shared_ptr<std::function<void()>> callback;
    {
      std::lock_guard lock(self->m);
      auto it = self->on_click.find(id);
      if (it == self->on_click.end()) return;
      // The callback is copied out and run after the lock is released. It may therefore call show,
      // which takes m, and it stays alive even if on_closed erases its entry meanwhile.
      callback = it->second;
    }
    (*callback)();
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    std::lock_guard lock(self->m);
    // Erasing an unknown id does nothing.
    self->on_click.erase(id);
  }

  Result<bool> reads_body_markup() {
    if (body_markup) return *body_markup;
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, kService, kPath, kInterface, "GetCapabilities", nullptr,
                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) return fail(error_text(error));
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    bool markup = false;
    g_variant_get(reply, "(as)", &iter);
    // Markup counts only when the list holds exactly "body-markup".
    while (g_variant_iter_next(iter, "&s", &capability))
      if (std::string_view(capability) == "body-markup") markup = true;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    body_markup = markup;
    return markup;
  }
};

DesktopNotifications::DesktopNotifications(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopNotifications::~DesktopNotifications() = default;

Result<std::shared_ptr<DesktopNotifications>> DesktopNotifications::connect() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return fail(error_text(error));
  // A connection of its own, so closing it in ~Impl affects no other user of the session bus.
  // MESSAGE_BUS_CONNECTION makes it register with the bus on connect.
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  g_free(address);
  if (!connection) return fail(error_text(error));
  // Without this, the bus closing the connection would end the whole process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  auto impl = std::make_unique<Impl>();
  impl->connection = connection;
  // Only the service's owner may report clicks: the bus checks the sender.
  impl->action_subscription =
      g_dbus_connection_signal_subscribe(connection, kService, kInterface, "ActionInvoked", kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_action, impl.get(), nullptr);
  impl->closed_subscription =
      g_dbus_connection_signal_subscribe(connection, kService, kInterface, "NotificationClosed", kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_closed, impl.get(), nullptr);
  // The Impl keeps its address inside the unique_ptr, so the pointer given to both subscriptions
  // stays valid until ~Impl unsubscribes.
  return std::shared_ptr<DesktopNotifications>(new DesktopNotifications(std::move(impl)));
}

Result<std::uint32_t> DesktopNotifications::show(const DesktopNotification& notification,
                                                 std::function<void()> on_click) {
  bool markup = TRY(impl_->reads_body_markup());
  // Only the body is escaped; the summary goes as given.
  std::string body = markup ? escape_notification_markup(notification.body) : notification.body;

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions go as key and label pairs: key "default" with an empty label.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Arguments, in order: app name, replaces-id 0 (a new notification), empty icon, summary, body,
  // actions, no hints, and expiry -1 (the service's default). The call consumes the floating
  // value.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", notification.app_name.c_str(), guint32(0), "",
                                       notification.summary.c_str(), body.c_str(), &actions, &hints, gint32(-1));
  // Hold the callbacks before the call returns: a click may follow at once.
  std::lock_guard lock(impl_->m);
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(impl_->connection, kService, kPath, kInterface, "Notify", parameters,
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail(error_text(error));
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // A failed call returns before this line, so its callback is dropped. An id that comes back
  // again replaces the older callback.
  impl_->on_click[id] = std::make_shared<std::function<void()>>(std::move(on_click));
  return id;
}

}  // namespace velmora::platform
