#pragma once

// Forwards to the one temporary-folder helper of the test harness.
#include "sim/temp_dir.h"

namespace cvb::testing_files {
using test::ReadAll;
using test::TempDir;
using test::WriteAll;
}  // namespace cvb::testing_files
