#include "status/pelnix.h"

namespace korvane::pelnix {

int run() { return 0; }

}  // namespace korvane::pelnix
