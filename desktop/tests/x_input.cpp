// corv-x-input: synthetic pointer and keyboard input on the X display, for end-to-end tests under
// Xvfb that must reach the window's native parts (its menu bar), which no web driver can.
//
//   corv-x-input click X Y      move the pointer to (X, Y) of the screen and click button 1
//   corv-x-input move X Y       move the pointer to (X, Y) of the screen
//   corv-x-input key NAME...    press and release each key (X keysym names: Right, Down, Return)
//   corv-x-input press NAME     press the key and leave it held (a modifier held across other input)
//   corv-x-input release NAME   release the key

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void settle(Display* display) {
  XFlush(display);
  usleep(150 * 1000);
}

int usage() {
  std::fprintf(stderr, "usage: corv-x-input click X Y | move X Y | key NAME... | press NAME | release NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "corv-x-input: cannot open the display\n");
    return 1;
  }
  const std::string verb = argv[1];
  if (verb == "click" && argc == 4) {
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    settle(display);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    settle(display);
  } else if (verb == "move" && argc == 4) {
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    settle(display);
  } else if (verb == "key" || ((verb == "press" || verb == "release") && argc == 3)) {
    for (int i = 2; i < argc; ++i) {
      const KeySym symbol = XStringToKeysym(argv[i]);
      const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
      if (code == 0) {
        std::fprintf(stderr, "corv-x-input: unknown key %s\n", argv[i]);
        XCloseDisplay(display);
        return 2;
      }
      if (verb != "release") XTestFakeKeyEvent(display, code, True, CurrentTime);
      if (verb != "press") XTestFakeKeyEvent(display, code, False, CurrentTime);
      settle(display);
    }
  } else {
    XCloseDisplay(display);
    return usage();
  }
  XCloseDisplay(display);
  return 0;
}
