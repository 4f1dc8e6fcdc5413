#pragma once

// The window: the application object, Qt's Russian texts, the icon, the form and its event loop,
// with termination signals closing it. `program` is the name it was started by; `open`, unless
// null, is opened in the window: a snapshot file is loaded as the before snapshot, a folder fills
// the folder box.
// Returns the exit status: 0, 1 when there is no display to open the window on (said in one line
// on standard error), or 128 + the signal's number when a signal closed the window.
int RunWindow(char* program, const char* open);
