#pragma once

namespace kestrune::cli {

// Ctrl+C (SIGINT), SIGTERM and SIGHUP only set a flag that the command's ticks read, so that a
// command stops between two steps, removes what it has not finished and ends with 128 + the
// signal's number. The handlers do not restart an interrupted call, so that a command blocked in a
// read sees the flag too.
void InstallInterruptHandlers();

// The number of the first of those signals that arrived, 0 while none has.
int InterruptSignal();

}  // namespace kestrune::cli
