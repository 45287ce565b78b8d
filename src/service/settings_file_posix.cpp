/*
 * Returns default settings with "(defaults)" as source; reads no file.
 */
#include "service/settings_file.h"

namespace cvb {
LoadedSettings LoadSettings() { return {Settings{}, "(defaults)"}; }
}  // namespace cvb
