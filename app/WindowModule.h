#pragma once

// Starts the window: opens the window's module at its place beside the program and runs it, so
// that the commands never load Qt. `program` and `open` are handed on as the module's entry point
// takes them (WindowMain.h).
// Returns the window's exit status; 1 when the module cannot be opened, and 2 in a build without
// the window, either said in one line on standard error.
int StartWindow(char* program, const char* open);
