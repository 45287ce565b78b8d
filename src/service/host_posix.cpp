#include "service/host.h"

namespace cvb {
int RunProcess(int, char**) { return 0; }
}  // namespace cvb
