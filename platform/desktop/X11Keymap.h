#pragma once

struct _XDisplay;

namespace velto::platform {

// The key that carries a keysym in the keyboard map the server has now; 0 when no key does.
// Xlib loads its own copy of the map once per connection and refreshes it only for a client
// that reads the keyboard's notifications, so after the person changes the layout (setxkbmap,
// a new keyboard) XKeysymToKeycode still names the keys of the old one. The first group wins,
// then the lower shift level, then the lower key code.
int currentKeycode(_XDisplay* display, unsigned long keysym);

// The key that types the keysym: its key now, else a key code that no key of the layout uses,
// bound to the keysym from then on (a Cyrillic-only layout has no V for the paste's Ctrl+V).
// 0 when neither can be had.
int keycodeBindingIfMissing(_XDisplay* display, unsigned long keysym);

}  // namespace velto::platform
