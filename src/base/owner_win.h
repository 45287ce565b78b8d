#pragma once

// The owners of Windows handles and allocations (base/owner.h): kernel
// objects, service-manager handles, file searches, registry keys, event
// sources, loaded modules, and memory the API hands out to be freed with
// LocalFree or CoTaskMemFree.  Sockets: owner_socket_win.h.

#include <windows.h>
// after windows.h
#include <objbase.h>

#include "base/owner.h"

namespace cvb {

// A kernel object (file, event, process, token, snapshot, pipe).  Both null
// and INVALID_HANDLE_VALUE mean "none", as the API uses either.
struct HandleTraits {
  using Value = HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static bool Holds(Value h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Release(Value h) noexcept { (void)Close(h); }
  // CloseHandle's own result: false (with GetLastError) when the last
  // writes to a file could not be completed.
  static bool Close(Value h) noexcept { return CloseHandle(h) != FALSE; }
};
using UniqueHandle = Owner<HandleTraits>;

// The service control manager or one service.
struct ServiceHandleTraits : NullIsNothing<SC_HANDLE> {
  static void Release(Value h) noexcept { (void)CloseServiceHandle(h); }
};
using UniqueServiceHandle = Owner<ServiceHandleTraits>;

// A search of FindFirstFileW; INVALID_HANDLE_VALUE means "none".
struct FindTraits {
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static bool Holds(Value h) noexcept { return h != INVALID_HANDLE_VALUE; }
  static void Release(Value h) noexcept { (void)FindClose(h); }
};
using UniqueFind = Owner<FindTraits>;

struct KeyTraits : NullIsNothing<HKEY> {
  static void Release(Value k) noexcept { (void)RegCloseKey(k); }
};
using UniqueKey = Owner<KeyTraits>;

// A handle of RegisterEventSourceW.
struct EventSourceTraits : NullIsNothing<HANDLE> {
  static void Release(Value h) noexcept { (void)DeregisterEventSource(h); }
};
using UniqueEventSource = Owner<EventSourceTraits>;

struct ModuleTraits : NullIsNothing<HMODULE> {
  static void Release(Value m) noexcept { (void)FreeLibrary(m); }
};
using UniqueModule = Owner<ModuleTraits>;

// Memory the API allocated with LocalAlloc (FormatMessageW's buffer,
// CommandLineToArgvW's array, security descriptors), as a T*.
template <class T>
struct LocalMemoryTraits : NullIsNothing<T*> {
  static void Release(T* p) noexcept { (void)LocalFree(reinterpret_cast<HLOCAL>(p)); }
};
template <class T>
using LocalMemory = Owner<LocalMemoryTraits<T>>;

// Memory the API allocated with CoTaskMemAlloc (SHGetKnownFolderPath).
template <class T>
struct TaskMemoryTraits : NullIsNothing<T*> {
  static void Release(T* p) noexcept { CoTaskMemFree(p); }
};
template <class T>
using TaskMemory = Owner<TaskMemoryTraits<T>>;

}  // namespace cvb
