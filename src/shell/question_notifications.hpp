#pragma once
// Question notifications: the page in "main" asks for a desktop notification
// about a question in one of its conversations; a click on it brings "main"
// back and hands the conversation id to the page's window.onToastClick.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/command_bridge.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

inline constexpr std::string_view kConfiguredAppId = "ai.velmora.desktop";
inline constexpr std::string_view kPowerShellAppId =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";
// The folder of a source checkout that holds the development executables.
inline constexpr std::string_view kDevelopmentTreeFolder = "build";

// The notification's application identifier: the development identifier
// when a component of the executable's path (itself or any folder above it)
// is exactly the development-tree folder name, else the configured one; also
// the configured one when the path is unknown.
std::string toast_application_id(const Result<std::filesystem::path>& executable);

// Shows the notification (title and body as plain text); a click runs
// handle_toast_activated with the conversation id's JSON literal. Errors:
// "Windows API error: " and the notification service's message and code.
Result<void> show_question_notification(webview::App app, std::string title, std::string body,
                                        std::string conversation_id);

// Un-minimises, shows and focuses "main", then calls
// window.onToastClick(<payload>) when the page defines it. Nothing when
// "main" is gone; refusals are dropped.
void handle_toast_activated(const webview::App& app, const std::string& payload);

// The command: {"title", "body", "conversationId"}, each a JSON string;
// answers null.
Result<update_state::JsonValue> notify_question(const Invocation& invocation);

}  // namespace velmora::shell
