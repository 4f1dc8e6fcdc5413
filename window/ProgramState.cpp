#include "ProgramState.h"

kestrune::TSnapshot BeforeList = kestrune::TSnapshot::WithDetails();
kestrune::TSnapshot AfterList = kestrune::TSnapshot::WithDetails();
std::string BaseFolder;

std::size_t FilesIn(const kestrune::TSnapshot& snapshot) {
    std::size_t files = 0;
    for (std::size_t i = 0; i < snapshot.Count(); ++i)
        if (!snapshot.IsFolder(i)) ++files;
    return files;
}
