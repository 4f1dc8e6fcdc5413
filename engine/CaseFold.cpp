#include "CaseFold.h"
