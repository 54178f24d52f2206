#pragma once
// Desktop notifications through the freedesktop notification service on the
// session bus (org.freedesktop.Notifications). A click on a notification is
// its "default" action.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace velmora::platform {

struct DesktopNotification {
  std::string app_name;
  std::string summary;  // the title, shown as plain text
  std::string body;     // one body line, shown as plain text
};

class DesktopNotifications {
 public:
  // Opens a connection of its own to the session bus that the environment
  // names (DBUS_SESSION_BUS_ADDRESS). Signals of the service are delivered
  // to the main context that is current on the calling thread, so call it
  // on the thread that runs the event loop.
  static Result<std::shared_ptr<DesktopNotifications>> connect();

  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Shows the notification with a "default" action. `on_click` runs on the
  // event loop each time the service reports that action for it, until the
  // service reports the notification closed. Errors are the bus's message
  // followed by its error code: "<message> (0x0000002A)".
  Result<std::uint32_t> show(const DesktopNotification& notification, std::function<void()> on_click);

  struct Impl;

 private:
  explicit DesktopNotifications(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Escapes the characters that notification markup gives a meaning to (&, <,
// >, ', "), for services that read bodies as markup.
std::string escape_notification_markup(std::string_view text);

}  // namespace velmora::platform
