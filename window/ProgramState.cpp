#include "ProgramState.h"

kestrune::TSnapshot BeforeList;
kestrune::TSnapshot AfterList;
std::string BaseFolder;
