#pragma once

// The desktop window: one GTK window "main" with a WebKit web view showing the embedded page under
// our own scheme, the script-message bridge into the command table, per-call progress channels and
// the native dialogs. Every GTK and WebKit call happens on the main loop.

#include "desktop/setup.h"

namespace corv::desktop {

struct WindowOptions {
  bool campaign = false;    // 1440 x 870 at the top-left of the monitor's work area
  bool automation = false;  // allow a WebDriver session to drive the window
};

// Initialises GTK; false when there is no display.
bool display_available(int* argc, char*** argv);

// Creates the window and runs the main loop; closing the window ends the process with status 0.
int run_window(AppState& state, WindowOptions options);

}  // namespace corv::desktop
