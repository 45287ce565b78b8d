/*
 * Registers the program's event sources in the registry and removes them again. Both directions
 * take their names from EventSources() and their paths from EventSourceKey(), so removal finds the
 * keys that registration wrote. The first failure raises and leaves the sources already handled as
 * they are.
 */
#include "host/event_sources_win.h"

#include <stdexcept>

#include "base/owner_win.h"
#include "base/wide_win.h"
#include "host/event_log_win.h"

namespace cvb {

namespace {

[[noreturn]] void Raise(const std::string& what, const std::string& source, LSTATUS status) {
  throw std::runtime_error(what + " of the event source \"" + source +
                           "\": " + WindowsErrorText(static_cast<DWORD>(status)));
}

}  // namespace

std::wstring EventSourceKey(const std::string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Widen(source);
}

void RegisterEventSources(const std::string& exe) {
  const std::wstring file = Widen(exe);
  const DWORD types = kEventTypesSupported;
  for (const std::string& source : EventSources()) {
    UniqueKey key;
    // Opens the key if it already exists, so registering again overwrites the values with the new
    // path.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventSourceKey(source).c_str(), 0, nullptr,
                                     0, KEY_SET_VALUE, nullptr, key.put(), nullptr);
    if (status != ERROR_SUCCESS) Raise("Cannot create the registration", source, status);
    // The size is in bytes and includes the terminating null: a path of 10 UTF-16 units is stored
    // as 22 bytes.
    status = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    // A failed first write skips the second, so the check below reports the earlier error.
    if (status == ERROR_SUCCESS) {
      status = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&types), sizeof types);
    }
    if (status != ERROR_SUCCESS) Raise("Cannot write the registration", source, status);
  }
}

void RemoveEventSources() {
  for (const std::string& source : EventSources()) {
    const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventSourceKey(source).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      Raise("Cannot remove the registration", source, status);
    }
  }
}

}  // namespace cvb
