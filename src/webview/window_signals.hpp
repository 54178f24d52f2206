#pragma once
// What a window does on its toolkit window's and web view's signals: the
// geometry it remembers, the run events of closing and destroying, and the
// page, navigation, new-window, title, permission and close hooks.

namespace velmora::webview {

struct WindowCore;

// Connects every handler to the window's toolkit window and web view; each
// receives `core`, which outlives both (main thread).
void connect_signals(WindowCore& core);

// The run event of a close request, as the toolkit's delete event sends it:
// whether a handler prevented the close (main thread).
bool close_request_prevented(WindowCore& core);

}  // namespace velmora::webview
