// Kept apart: Xlib's macros (Status, None, Bool) clash with the shell's own names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <string>

namespace tavrel::shell {

bool xembed_tray_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

}  // namespace tavrel::shell
