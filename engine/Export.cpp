#include "Export.h"
