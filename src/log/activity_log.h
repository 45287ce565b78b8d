#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/files.h"

namespace cvb {

class TextCodec;
class RegionalFormat;

// An input/output error of the activity log, carrying the system error code.
class LogError : public std::runtime_error {
 public:
  LogError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Masks every occurrence of the central database address in `message`: each
// becomes the address's first two dot-separated groups followed by "...", or
// "..." alone for an address with fewer than two full stops.  An empty
// address masks nothing.
std::string MaskAddress(std::string_view message, std::string_view address);

// The activity log LOG_CvBackup_upt.txt beside the executable: one line per
// call, the file opened (through `files`) and closed for every line under one
// process-wide lock.
class ActivityLog {
 public:
  ActivityLog(std::string exe_dir, Clock& clock, TextCodec& codec, RegionalFormat& regional,
              std::string central_address, Files& files);
  // Appends `operation`-<short date> - <long time> <<`message`>> and CR LF,
  // both texts made printable on one line (PrintableLogText), the message
  // masked and the line in the system's code page.  Raises
  // LogError when the file cannot be opened, written or closed; the file is
  // closed before.
  void Write(const std::string& operation, const std::string& message);
  std::string Path() const;

 private:
  std::string exe_dir_;
  Files& files_;
  Clock& clock_;
  TextCodec& codec_;
  RegionalFormat& regional_;
  std::string central_address_;

  // The last date and time rendered, reused while they read the same: the
  // regional formats are fixed for the life of the process.  Guarded by the
  // log's lock.
  bool has_date_ = false;
  LocalTime date_{};
  std::string date_text_;
  bool has_time_ = false;
  LocalTime time_{};
  std::string time_text_;
};

}  // namespace cvb
