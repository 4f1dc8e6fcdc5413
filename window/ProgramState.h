#pragma once

#include <cstddef>
#include <string>

#include "Snapshot.h"
#include "Workflow.h"

// The program's one workflow, alive from the window's creation to the end of the process; the
// window renders it and forwards its events to it.
extern TWorkflow Workflow;

// Its state under the program-wide names the handlers and the tests use: the before and after
// snapshots and the folder of the most recent scan (see TWorkflow).
inline kestrune::TSnapshot& BeforeList = Workflow.BeforeList;
inline kestrune::TSnapshot& AfterList = Workflow.AfterList;
inline std::string& BaseFolder = Workflow.BaseFolder;

// The entries of `snapshot` that are not folders: the files a scan recorded.
std::size_t FilesIn(const kestrune::TSnapshot& snapshot);
