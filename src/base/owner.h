#pragma once

// One owner for every operating-system handle and allocation the program
// holds: an Owner<Traits> releases what it holds on every path out of its
// scope, exceptions included.  The traits say what "nothing" is, whether a
// value holds something, and how it is released; the platform headers
// (owner_posix.h, owner_win.h) give the traits of their own kinds.  A bare
// release call anywhere else is refused by the static checks.

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cvb {

// Traits: `using Value = ...;` and three static functions
//   Value Empty() noexcept;            what an owner holds when it holds nothing
//   bool Holds(Value) noexcept;        whether a value is something to release
//   void Release(Value) noexcept;      releases it (its result is not looked at)
// and, for a kind whose release can report a failure that matters (a file
// written: the close reports a failed last write), a fourth:
//   R Close(Value) noexcept;           releases it and gives the result
template <class Traits>
class Owner {
 public:
  using Value = typename Traits::Value;

  Owner() noexcept = default;
  // Takes `value` over; a value that holds nothing (a failed open) is kept
  // as nothing.
  explicit Owner(Value value) noexcept : value_(value) {}
  ~Owner() { reset(); }

  Owner(Owner&& other) noexcept : value_(other.release()) {}
  Owner& operator=(Owner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  Value get() const noexcept { return value_; }
  bool valid() const noexcept { return Traits::Holds(value_); }
  explicit operator bool() const noexcept { return valid(); }

  // Releases what is held and takes `value` over.
  void reset(Value value = Traits::Empty()) noexcept {
    Value old = std::exchange(value_, value);
    if (Traits::Holds(old)) Traits::Release(old);
  }
  // Gives the value up without releasing it: the caller releases it itself,
  // through an owner or a traits' Release, or hands it on.
  [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::Empty()); }
  // Releases what is held now and gives the release's result; for a kind
  // whose traits have Close, and only while something is held.
  auto close() noexcept { return Traits::Close(release()); }
  // For an API that hands out what it allocates through an out-parameter:
  // releases what is held and gives the place to write the new value to.
  Value* put() noexcept {
    reset();
    return &value_;
  }

 private:
  Value value_ = Traits::Empty();
};

// The first half of the traits of a kind whose "nothing" is a null value;
// the kind's own traits add Release.
template <class V>
struct NullIsNothing {
  using Value = V;
  static Value Empty() noexcept { return nullptr; }
  static bool Holds(Value v) noexcept { return v != nullptr; }
};

// A C stream.  Where the result of the close matters (a file written),
// close() gives it.
struct FileTraits : NullIsNothing<std::FILE*> {
  static void Release(Value f) noexcept { (void)Close(f); }
  // fclose's own result: 0, or EOF when the last write failed.
  static int Close(Value f) noexcept { return std::fclose(f); }
};
using UniqueFile = Owner<FileTraits>;

// A block the C library allocated for the caller to free (realpath's
// answer, strdup's copy).
struct MallocTraits : NullIsNothing<char*> {
  static void Release(Value p) noexcept { std::free(p); }
};
using UniqueCString = Owner<MallocTraits>;

}  // namespace cvb
