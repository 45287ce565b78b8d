/*
 * Returns the defaults of Settings whatever text and path are passed.
 */
#include "service/settings.h"

namespace cvb {
Settings ParseSettings(std::string_view, const std::string&) { return Settings{}; }
}  // namespace cvb
