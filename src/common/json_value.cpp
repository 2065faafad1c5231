#include "common/json_value.h"
// Implementation pending.
