// velmora_fake_notifications [--markup] [--refuse]
//
// Starts a private session bus (dbus-daemon, ended with this process), owns
// org.freedesktop.Notifications on it and prints "address <bus address>".
// Each Notify call prints one JSON line {"id","app","summary","body",
// "actions"}; --refuse answers Notify with an error instead, --markup
// advertises the "body-markup" capability. Commands on stdin, one per line:
//   invoke <id> [<action>]   emit ActionInvoked(id, action or "default")
//   close <id>               emit NotificationClosed(id, 2)
// End of input ends the service.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace {

bool markup = false;
bool refuse = false;
// Ids start at 1 and rise by one for each accepted Notify. The replaces argument is ignored, so
// every Notify gets a fresh id, even one meant to update an earlier notification.
guint32 next_id = 1;
GDBusConnection* bus = nullptr;
GMainLoop* loop = nullptr;

// main registers info->interfaces[0], so this interface must stay the first one in the XML.
const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

// The flush after each line lets a test reading the pipe see every line at once rather than when
// the buffer fills.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Only methods named in kIntrospection reach this handler. That is why the final else stands for
// GetServerInformation.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  std::string_view name = method;
  if (name == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&caps, "s", "actions");
    g_variant_builder_add(&caps, "s", "body");
    if (markup) g_variant_builder_add(&caps, "s", "body-markup");
    // Passing the builder to the "(as)" format ends it, so no separate builder cleanup is needed.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (name == "Notify") {
    if (refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "notifications are switched off");
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The &s formats borrow strings from parameters, which stay valid for this call only, so they
    // are copied into std::string before use. The as and a{sv} values come out as iterators that
    // must be freed, even though hints are never read.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    velmora::base::JsonList action_list;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) action_list.emplace_back(std::string(action));
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    guint32 id = next_id++;
    velmora::base::JsonObject line{{"id", std::uint64_t(id)},
                                   {"app", std::string(app)},
                                   {"summary", std::string(summary)},
                                   {"body", std::string(body)},
                                   {"actions", action_list}};
    print_line(velmora::base::write_json(line));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    // Answers with an empty reply and emits no NotificationClosed; only the "close" input command
    // sends that signal.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "velmora", "1", "1.2"));
  }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  // End of input or a read error quits the loop, and main then stops the daemon. Returning
  // G_SOURCE_REMOVE keeps the watch from firing again on the hung-up fd.
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  if (!text) return G_SOURCE_CONTINUE;
  // For example, "invoke 3" scans 2 fields and keeps action as "default", while "invoke 3 reply"
  // scans 3 fields. "close 3" emits reason 2. The widths 15 and 127 leave room for the terminator.
  char command[16] = {0};
  char action[128] = "default";
  unsigned id = 0;
  int fields = std::sscanf(text, "%15s %u %127s", command, &id, action);
  g_free(text);
  if (fields >= 2 && std::strcmp(command, "invoke") == 0) {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, action), nullptr);
  } else if (fields >= 2 && std::strcmp(command, "close") == 0) {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", id, 2u), nullptr);
  }
  // The flush makes sure the signal has reached the daemon before "done" is printed, so a test can
  // wait for "done" as a sync point. "done" is printed for unknown commands too.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  print_line("done");
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--markup") == 0) markup = true;
    if (std::strcmp(argv[i], "--refuse") == 0) refuse = true;
  }
  GError* error = nullptr;
  // The daemon is ended when the input ends; when this process is killed
  // instead, the test's job takes the daemon with it.
  const gchar* daemon_argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
  // --print-address=1 writes the bus address to fd 1, which the STDOUT_PIPE flag lets this process
  // read.
  GSubprocess* daemon = g_subprocess_newv(daemon_argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!daemon) {
    std::fprintf(stderr, "cannot start dbus-daemon: %s\n", error->message);
    return 1;
  }
  GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon));
  // This blocks until the daemon writes its first line, which is the address.
  gchar* address = g_data_input_stream_read_line(out, nullptr, nullptr, &error);
  if (!address) {
    std::fprintf(stderr, "dbus-daemon gave no address\n");
    g_subprocess_force_exit(daemon);
    return 1;
  }
  // The message-bus flag makes the connection say Hello and get a unique name, which is needed
  // before RequestName can be called.
  bus = g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "cannot connect: %s\n", error->message);
    g_subprocess_force_exit(daemon);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, nullptr,
                                    nullptr, &error);
  GVariant* owned =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) {
    std::fprintf(stderr, "cannot own the name: %s\n", error->message);
    g_subprocess_force_exit(daemon);
    return 1;
  }
  g_variant_unref(owned);

  loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  // HUP and ERR also wake the watch, so on_stdin's read reports EOF or an error and ends the loop.
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  // The address is printed only after the name is owned, so a client that connects at once finds
  // the service.
  print_line(std::string("address ") + address);
  g_main_loop_run(loop);

  g_subprocess_force_exit(daemon);
  // Waiting after force_exit reaps the daemon before this process exits.
  g_subprocess_wait(daemon, nullptr, nullptr);
  return 0;
}
