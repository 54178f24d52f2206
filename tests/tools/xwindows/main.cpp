// velmora-xwindows: the top-level windows of one process on $DISPLAY.
//
//   velmora-xwindows list PID    one line per mapped window: "WxH+X+Y title"
//   velmora-xwindows close PID   asks each mapped window of PID to close by
//                                sending WM_DELETE_WINDOW (what a window
//                                manager's close button does); prints how
//                                many were asked
//
// Windows are found by their _NET_WM_PID property, searched through the
// whole window tree, so it works with or without a window manager.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Reads one 32-bit CARDINAL; Xlib returns format-32 data as an array of long, hence the read
// through unsigned long. The result is -1 when the request fails or the property is missing or of
// another type or format.
long window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
          Success &&
      data && items == 1 && format == 32)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// Asks for up to 1024 longs of _NET_WM_NAME as UTF8_STRING; for 8-bit data `items` is the byte
// count. A missing or differently typed property gives an empty title.
std::string window_title(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
          Success &&
      data)
    title.assign(reinterpret_cast<char*>(data), items);
  if (data) XFree(data);
  return title;
}

// Depth-first search: a viewable window carrying the PID is recorded and its subtree is not
// searched further, while any other window, including an unmapped match, is descended into. A
// window whose tree query fails ends only that branch.
void collect(Display* display, Window window, long pid, Atom pid_atom, std::vector<Window>& found) {
  XWindowAttributes attributes;
  if (window_pid(display, window, pid_atom) == pid && XGetWindowAttributes(display, window, &attributes) &&
      attributes.map_state == IsViewable) {
    found.push_back(window);
    return;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) collect(display, children[i], pid, pid_atom, found);
  if (children) XFree(children);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velmora-xwindows list|close PID\n");
    return 2;
  }
  const std::string command = argv[1];
  // A PID argument that is not a number parses as 0.
  const long pid = std::strtol(argv[2], nullptr, 10);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "velmora-xwindows: cannot open the display\n");
    return 1;
  }
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  std::vector<Window> windows;
  collect(display, DefaultRootWindow(display), pid, pid_atom, windows);

  if (command == "list") {
    for (Window window : windows) {
      XWindowAttributes attributes;
      XGetWindowAttributes(display, window, &attributes);
      int x = 0, y = 0;
      Window child = 0;
      // attributes.x and attributes.y are relative to the parent, often a window manager's frame,
      // so the window's origin is translated to root coordinates instead.
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
      std::printf("%dx%d+%d+%d %s\n", attributes.width, attributes.height, x, y, window_title(display, window).c_str());
    }
  } else if (command == "close") {
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    for (Window window : windows) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      // Under the WM_PROTOCOLS convention, l[0] names the protocol being invoked and l[1] carries
      // its timestamp.
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      // With an empty event mask the event goes to the client that created the window, which is
      // the process being asked to close.
      XSendEvent(display, window, False, NoEventMask, &event);
    }
    std::printf("%zu\n", windows.size());
  } else {
    // An unknown command is only detected after the window search and ends with 2, like a usage
    // error.
    std::fprintf(stderr, "velmora-xwindows: unknown command %s\n", command.c_str());
    XCloseDisplay(display);
    return 2;
  }
  // Waits until the server has processed every sent message before the connection closes.
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
