#pragma once

// The window's module (kestrune-window.so), which the program opens only to show the window
// (WindowModule.h). Its one entry point runs the window: the application object, Qt's Russian
// texts, the icon, the form and its event loop, with termination signals closing it. `program` is
// the name it was started by; `open`, unless null, is opened in the window: a snapshot file is
// loaded as the before snapshot, a folder fills the folder box.
// Returns the exit status: 0, 1 when there is no display to open the window on (said in one line
// on standard error), or 128 + the signal's number when a signal closed the window.
extern "C" __attribute__((visibility("default"))) int KestruneRunWindow(char* program,
                                                                        const char* open);

// The entry point's name, as the program looks it up, and its type.
inline constexpr const char* kRunWindowSymbol = "KestruneRunWindow";
using TRunWindow = int(char* program, const char* open);
