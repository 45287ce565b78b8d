#pragma once

#include <string>

namespace cvb {

// The text of the systemd unit that /install writes: the service with
// `executable` as its program, CVBACKUP_UPT_SETTINGS set to `settings` when
// that is not empty, restarted after a failure, and sandboxed to what the
// service needs (see README.md).  Every path is written in systemd's syntax
// (quotes and backslashes escaped, "%" doubled, "$" doubled in ExecStart), so
// that no path can add a line or a word to the unit.  Raises
// std::runtime_error for a path that cannot go into a unit: not absolute, or
// holding a control character (the executable's folder also: a quote or a
// backslash).
std::string SystemdUnitText(const std::string& executable, const std::string& settings);

// The executable's folder as the unit names it (the part before the last "/").
std::string FolderOf(const std::string& path);

}  // namespace cvb
