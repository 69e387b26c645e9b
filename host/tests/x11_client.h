#pragma once

// Window-manager requests for the window tests.

namespace tavrel::testing {

// Asks a top-level window to close the way a window manager does (WM_DELETE_WINDOW), so the
// application sees a close request it may refuse.
bool send_close_request(unsigned long window);

}  // namespace tavrel::testing
