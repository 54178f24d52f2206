#pragma once
// A window that is shown only once its page has been painted: until then
// its web view lives in an off-screen toplevel of the window's size, where
// the engine lays it out and paints it as if it were on screen, so the
// screen never shows an empty frame. Main thread only.

namespace velmora::webview {

struct WindowCore;

// Moves the view off screen, where the engine lays the page out and paints
// it while the window stays hidden; nothing is shown or reported yet.
void hold_off_screen(WindowCore& core);
// Moves the view off screen and waits for a painted page; shows the window
// at once when it is already visible or its page has been painted before.
// The first paint is reported once, just before the window is shown.
void show_when_painted(WindowCore& core);
// A page load finished: when the window waits, ask the page for a painted
// frame, then put the view back, report the first paint and show.
void note_load_finished(WindowCore& core);
// The page cannot paint (its load failed, its process ended): show now.
void show_unpainted(WindowCore& core);
// The view is in its window again (show, destroy).
void bring_view_home(WindowCore& core);

}  // namespace velmora::webview
