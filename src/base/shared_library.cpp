/*
 * Lookups go through the finder given at construction, and a null answer becomes an exception.
 */
#include "base/shared_library.h"

#include <utility>

namespace cvb {

SharedLibrary::SharedLibrary(std::string file, std::string what, Finder find)
    : file_(std::move(file)), what_(std::move(what)), find_(std::move(find)) {}

SharedLibrary::Address SharedLibrary::Symbol(const char* name) const {
  const Address symbol = find_(name);
  // Throws before Resolve assigns, so the caller's `fn` keeps its old value.
  if (symbol == nullptr) {
    throw std::runtime_error("The " + what_ + " " + file_ + " lacks the function " + name);
  }
  return symbol;
}

}  // namespace cvb
