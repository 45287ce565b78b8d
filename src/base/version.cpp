/*
 * Hands out the version and platform texts taken from build_info.h.
 */
#include "base/version.h"

#include "build_info.h"

namespace cvb {

std::string_view ProductVersion() { return CVB_VERSION_TEXT; }
std::string_view ProductPlatform() { return CVB_PLATFORM_TEXT; }

}  // namespace cvb
