#pragma once

// A shared library loaded at run time, and the functions found in it.  The
// core never loads one itself: the platform layer hands it a LibraryLoader
// (base/system_library.h), and tests may hand in their own.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace cvb {

// One loaded library.  The database client libraries start threads and
// register exit handlers of their own, so unloading one while the process
// runs is not safe: a library that loaded stays mapped for the life of the
// process, whatever becomes of this object (the object lets go of its handle,
// the library stays).  Not copyable; hold it in a shared_ptr to share it.
class SharedLibrary {
 public:
  using Address = void (*)();
  // The address of the function `name`, or null when the library has none;
  // it holds the platform's handle of the library for as long as it lives.
  using Finder = std::function<Address(const char* name)>;

  // `what` names the library in messages ("Firebird client library").
  SharedLibrary(std::string file, std::string what, Finder find);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const std::string& file() const { return file_; }

  // Sets `fn` to the function `name`.  Raises std::runtime_error
  // "The <what> <file> lacks the function <name>" when there is none.
  template <typename Fn>
  void Resolve(const char* name, Fn& fn) const {
    fn = reinterpret_cast<Fn>(Symbol(name));
  }

 private:
  // The address of `name`; raises as Resolve says.
  Address Symbol(const char* name) const;

  std::string file_;
  std::string what_;
  Finder find_;
};

// Loads `file` (a bare file name, found the platform's safe way, or a full
// path) as the `what` of messages.  Raises std::runtime_error
// "Cannot load the <what> <file>: <reason>".
using LibraryLoader =
    std::function<std::unique_ptr<SharedLibrary>(const std::string& file, const std::string& what)>;

}  // namespace cvb
