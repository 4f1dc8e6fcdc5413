#include "Stamp.h"
