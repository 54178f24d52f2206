#pragma once
// Question notifications: the page in "main" asks for a desktop notification
// about a question in one of its conversations; a click on it brings "main"
// back and hands the conversation id to the page's window.onToastClick.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/command_bridge.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

// Shows the notification (title and body as plain text) under the
// application's identifier, wherever the executable lies; a click runs
// handle_toast_activated with the conversation id's JSON literal. Errors:
// "Windows API error: " and the notification service's message and code.
Result<void> show_question_notification(webview::App app, std::string app_id, std::string title, std::string body,
                                        std::string conversation_id);

// Un-minimises, shows and focuses "main", then calls
// window.onToastClick(<payload>) when the page defines it. Nothing when
// "main" is gone; refusals are dropped.
void handle_toast_activated(const webview::App& app, const std::string& payload);

// The command: {"title", "body", "conversationId"}, each a JSON string;
// answers null. `app_id` is the application's configured identifier.
Result<base::JsonValue> notify_question(const Invocation& invocation, const std::string& app_id);

}  // namespace velmora::shell
