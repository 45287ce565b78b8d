#pragma once

namespace cvb {

// The process entry: handles the command-line switches, or runs the service.
// Returns the process's exit status.
int RunProcess(int argc, char** argv);

}  // namespace cvb
