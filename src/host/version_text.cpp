/*
 * Builds the text anew on each call, with no state kept between calls.
 */
#include "host/version_text.h"

#include "base/identity.h"
#include "base/version.h"

namespace cvb {

std::string VersionText() {
  return std::string(kExecutableName) + " " + std::string(ProductVersion()) + " (" +
         std::string(ProductPlatform()) + ")";
}

}  // namespace cvb
