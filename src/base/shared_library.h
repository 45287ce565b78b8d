#pragma once

// A shared library loaded at run time, and the functions found in it.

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
  // Loads `file`: a bare file name, found the platform's safe way (Linux:
  // the dynamic loader's search; Windows: the program's own folder and the
  // system folder, never the current folder or PATH), or a full path.
  // `what` names the library in messages ("Firebird client library").
  // Raises std::runtime_error "Cannot load the <what> <file>: <reason>".
  static std::unique_ptr<SharedLibrary> Load(const std::string& file, const std::string& what);

  // Whether `file` is a full path on this platform (Linux: it starts with
  // "/"; Windows: a drive letter and a separator, or a UNC path).
  static bool IsFullPath(const std::string& file);

  ~SharedLibrary();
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
  struct Handle;
  SharedLibrary(std::unique_ptr<Handle> handle, std::string file, std::string what);
  // The address of `name`; raises as Resolve says.
  void (*Symbol(const char* name) const)();

  std::unique_ptr<Handle> handle_;
  std::string file_;
  std::string what_;
};

}  // namespace cvb
