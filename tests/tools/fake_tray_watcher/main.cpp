// velmora_fake_tray_watcher
//
// The desktop's status item watcher (org.kde.StatusNotifierWatcher) on the
// session bus of the environment, with a host registered. Tests that run
// side by side share that bus, so the name is waited for in the bus's
// queue: "owned" is printed once this process holds it. Each item that
// registers prints "registered <sender's unique name> <service>" (items of
// libayatana give their object path as the service). End of input ends the
// watcher.

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";

const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' name='service' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' name='service' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

GMainLoop* loop = nullptr;
GPtrArray* items = nullptr;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    const std::string item = std::string(sender) + service;
    g_ptr_array_add(items, g_strdup(item.c_str()));
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", kName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
    print_line(std::string("registered ") + sender + " " + service);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer) {
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(reinterpret_cast<const gchar* const*>(items->pdata), gint(items->len));
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  GIOStatus status = g_io_channel_read_line(channel, &text, nullptr, nullptr, nullptr);
  g_free(text);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  // The daemon's own end of the test ends this watcher, not a signal.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  items = g_ptr_array_new_with_free_func(g_free);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
  if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                         &error)) {
    std::fprintf(stderr, "cannot export the watcher: %s\n", error->message);
    return 1;
  }
  loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, gpointer) {
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", kName,
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
        print_line("owned");
      },
      nullptr, nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  g_main_loop_run(loop);
  return 0;
}
