#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cvb {

// A file that could not be opened, read, written or closed.  The message is
// `<what> "<path>". <the system's reason>`; the code is the system's own
// (errno on Linux, the Windows error code).
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// How the core opens files.  Paths are UTF-8 in any language; the platform's
// implementation (SystemFiles) hands them to the system as such and keeps its
// handles from the tools the service starts meanwhile.
class Files {
 public:
  virtual ~Files() = default;

  // Appends `bytes` to the file at `path`, creating it, opened for this call
  // alone: others may read the file meanwhile, never write it.  Raises
  // FileError "Cannot open file", "Cannot write to file" or "Cannot close
  // file"; the file is closed before.
  virtual void Append(const std::string& path, std::string_view bytes) = 0;

  // The whole of the regular file at `path`.  Raises std::runtime_error
  // "Cannot open file" / "Cannot read file" naming the path and the reason;
  // a pipe, device or folder in the file's place, or a file larger than
  // `max_size` bytes, is refused without waiting on it.
  virtual std::string ReadRegular(const std::string& path, std::size_t max_size) = 0;

  // Why the file at `path` must not be trusted to choose what the service
  // asks or watches (UntrustedFileReason on the system's files); empty when
  // it may be.  The test harness's files trust every file.
  virtual std::string Untrusted(const std::string& /*path*/) { return {}; }
};

// The platform's files (platform layer).  The host puts them in the Platform
// the core is handed; the core never calls this itself.
Files& SystemFiles();

// "Cannot read file "<path>". The file is larger than <n> MiB".
inline std::string TooLargeText(const std::string& path, std::size_t max_size) {
  return "Cannot read file \"" + path + "\". The file is larger than " +
         std::to_string(max_size / (1024 * 1024)) + " MiB";
}

}  // namespace cvb
