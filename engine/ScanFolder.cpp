#include "ScanFolder.h"
