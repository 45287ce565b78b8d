#include "log/activity_log.h"

#include <mutex>

#include "base/clock.h"
#include "base/identity.h"
#include "log/printable_text.h"
#include "log/regional.h"
#include "log/text_codec.h"

namespace cvb {

namespace {

// The one lock of the log, shared by every ActivityLog of the process and
// held from the opening of the file to its closing, so that lines of
// different threads never interleave.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

// The first two dot-separated groups with the full stop between them,
// followed by three full stops; an address with fewer than two full stops
// shows nothing of itself.
std::string MaskedForm(std::string_view address) {
  const std::size_t first = address.find('.');
  if (first == std::string_view::npos) return "...";
  const std::size_t second = address.find('.', first + 1);
  if (second == std::string_view::npos) return "...";
  return std::string(address.substr(0, second)) + "...";
}

bool SameDate(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.weekday == b.weekday;
}

bool SameSecond(const LocalTime& a, const LocalTime& b) {
  return SameDate(a, b) && a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

}  // namespace

std::string MaskAddress(std::string_view message, std::string_view address) {
  if (address.empty()) return std::string(message);
  std::size_t found = message.find(address);
  if (found == std::string_view::npos) return std::string(message);
  const std::string masked = MaskedForm(address);
  std::string out;
  out.reserve(message.size());
  std::size_t from = 0;
  while (found != std::string_view::npos) {
    out.append(message.substr(from, found - from));
    out += masked;
    from = found + address.size();
    found = message.find(address, from);
  }
  out.append(message.substr(from));
  return out;
}

ActivityLog::ActivityLog(std::string exe_dir, Clock& clock, TextCodec& codec,
                         RegionalFormat& regional, std::string central_address, Files& files)
    : exe_dir_(std::move(exe_dir)),
      files_(files),
      clock_(clock),
      codec_(codec),
      regional_(regional),
      central_address_(std::move(central_address)) {}

std::string ActivityLog::Path() const { return exe_dir_ + kActivityLogFileName; }

void ActivityLog::Write(const std::string& operation, const std::string& message) {
  const std::string path = Path();
  // Texts from outside reach the log through both parts: each stays on its
  // line, and the line's own CR LF is the only line break written.
  const std::string printable_operation = PrintableLogText(operation);
  const std::string masked = MaskAddress(PrintableLogText(message), central_address_);

  std::lock_guard<std::mutex> lock(LogMutex());
  // Two reads, the date first: a line written at the turn of the day may
  // carry the old date with a time just after midnight, never the reverse.
  const LocalTime date_read = clock_.LocalNow();
  const LocalTime time_read = clock_.LocalNow();
  std::string line;
  line.reserve(printable_operation.size() + masked.size() + 48);
  line += printable_operation;
  line += '-';
  if (!has_date_ || !SameDate(date_read, date_)) {
    date_text_ = regional_.ShortDate(date_read);
    date_ = date_read;
    has_date_ = true;
  }
  if (!has_time_ || !SameSecond(time_read, time_)) {
    time_text_ = regional_.LongTime(time_read);
    time_ = time_read;
    has_time_ = true;
  }
  line += date_text_;
  line += " - ";
  line += time_text_;
  line += " <<";
  line += masked;
  line += ">>\r\n";
  const std::string bytes = codec_.EncodeAnsi(line);

  try {
    files_.Append(path, bytes);
  } catch (const FileError& e) {
    throw LogError(e.what(), e.code());
  }
}

}  // namespace cvb
