#pragma once

#include <string>

namespace cvb {

// Whether the standard handle (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE) leads
// somewhere: a console, a pipe or a file.  A service has none; a program run
// by a script with its output redirected has one but no console window.
bool HasStandardHandle(unsigned long which);

// Writes UTF-8 `text` to the standard handle: as Unicode to a console, in the
// ANSI code page to a pipe or file.  Nothing when there is no such handle.
void WriteStandard(unsigned long which, const std::string& text);

// A message box (information or error) titled with the executable's name,
// and the same text on stdout (information) or stderr (error) when that
// handle leads somewhere.  Without a desktop the box fails at once; the
// console copy is then what a scripted install reads.
void ShowMessageBox(bool error, const std::string& text);

}  // namespace cvb
