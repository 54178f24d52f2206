/*
 * Shows desktop notifications about questions and routes their clicks back to window "main". The
 * notification connection is made lazily and kept in the application's managed state, so later
 * calls reuse it. A click callback holds only a weak reference to the app core. It rebuilds an App
 * to run handle_toast_activated, which raises "main" and passes the conversation id's JSON literal
 * to the page.
 */
#include "shell/question_notifications.hpp"

#include <memory>

#include "platform/notifications/desktop_notifications.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {

namespace {

// One connection to the notification service per application, made on the
// event loop's thread at the first notification.
struct NotificationService {
  // Shared, so the managed state keeps the connection open for the application's lifetime.
  std::shared_ptr<platform::DesktopNotifications> notifications;
};

// A failed connect stores nothing, so the next notification tries to connect again.
Result<std::shared_ptr<platform::DesktopNotifications>> notification_service(const webview::App& app) {
  if (auto service = app.state<NotificationService>()) return service->notifications;
  auto connected = platform::DesktopNotifications::connect();
  if (!connected) return fail(connected.error());
  auto service = std::make_shared<NotificationService>(NotificationService{*connected});
  app.manage(service);
  return service->notifications;
}

}  // namespace

Result<void> show_question_notification(webview::App app, std::string app_id, std::string title, std::string body,
                                        std::string conversation_id) {
  // Encoded once as a JSON string literal, so the id reaches the page's script as a quoted string
  // argument.
  std::string payload = json_string_literal(conversation_id);
  auto service = notification_service(app);
  if (!service) return fail("Windows API error: " + service.error());
  platform::DesktopNotification notification{std::move(app_id), std::move(title), std::move(body)};
  // The application owns the service, so the click handler holds it weakly.
  std::weak_ptr<webview::AppCore> weak = app.core();
  auto shown = (*service)->show(notification, [weak, payload] {
    if (auto core = weak.lock()) handle_toast_activated(webview::App(core), payload);
  });
  if (!shown) return fail("Windows API error: " + shown.error());
  return ok();
}

void handle_toast_activated(const webview::App& app, const std::string& payload) {
  auto main = app.get_window(kMainWindowLabel);
  // Each later step's result is discarded; a refused step does not stop the ones after it.
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
  (void)main->eval("window.onToastClick && window.onToastClick(" + payload + ")");
}

Result<base::JsonValue> notify_question(const Invocation& invocation, const std::string& app_id) {
  // Arguments are read in order, so the first missing or non-string one is the error reported.
  std::string title = TRY(invocation.string_arg("title"));
  std::string body = TRY(invocation.string_arg("body"));
  std::string conversation_id = TRY(invocation.string_arg("conversationId"));
  TRY(show_question_notification(invocation.app, app_id, std::move(title), std::move(body),
                                 std::move(conversation_id)));
  return base::JsonValue(nullptr);
}

}  // namespace velmora::shell
