#pragma once

#include <string_view>

namespace cvb {

// The product's version, e.g. "1.0.0+g08b0842abc" (the project's version and
// the git description of the source it was built from).
std::string_view ProductVersion();
// The platform the executable was built for, e.g. "linux-x86_64" or
// "windows-i686".
std::string_view ProductPlatform();

}  // namespace cvb
