/*
 * Defines the program's single workflow object and counts the file entries of a snapshot.
 */
#include "ProgramState.h"

TWorkflow Workflow;

std::size_t FilesIn(const kestrune::TSnapshot& snapshot) {
    std::size_t files = 0;
    for (std::size_t i = 0; i < snapshot.Count(); ++i)
        if (!snapshot.IsFolder(i)) ++files;
    return files;
}
