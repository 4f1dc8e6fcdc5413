#include "WindowModule.h"

#include <cstdio>

#ifdef KESTRUNE_WITH_WINDOW
#include <dlfcn.h>

#include <string>

#include "ProgramFolder.h"
#include "WindowMain.h"

int StartWindow(char* program, const char* open) {
    const std::string module = kestrune::ProgramFolder() + KESTRUNE_WINDOW_FROM_PROGRAM;
    // Bound whole at once and kept to itself: a missing library shows here, not mid-session, and
    // the module's copy of the engine never meets the program's.
    void* const handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* const entry = handle != nullptr ? ::dlsym(handle, kRunWindowSymbol) : nullptr;
    if (entry == nullptr) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "Kestrune: the window cannot be started: %s\n",
                     why != nullptr ? why : module.c_str());
        return 1;
    }
    // The module stays open to the end: Qt's exit handlers run in it.
    return reinterpret_cast<TRunWindow*>(entry)(program, open);
}

#else

int StartWindow(char*, const char*) {
    std::fputs("Kestrune: this build has no window; it runs the commands (Kestrune --help)\n",
               stderr);
    return 2;
}

#endif
