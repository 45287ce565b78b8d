#include "base/shared_library.h"

#include <utility>

namespace cvb {

SharedLibrary::SharedLibrary(std::string file, std::string what)
    : file_(std::move(file)), what_(std::move(what)) {}

void (*SharedLibrary::Symbol(const char* name) const)() {
  const auto symbol = Find(name);
  if (symbol == nullptr) {
    throw std::runtime_error("The " + what_ + " " + file_ + " lacks the function " + name);
  }
  return symbol;
}

}  // namespace cvb
