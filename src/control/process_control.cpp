#include "control/process_control.h"

#include <exception>
#include <string_view>

#include "base/ascii.h"
#include "control/process_list.h"
#include "control/service_control.h"

namespace cvb {
namespace {

// `name` equals `upper_wanted` (already upper-cased) when upper-cased.
bool EqualsUpper(std::string_view name, std::string_view upper_wanted) {
  if (name.size() != upper_wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (AsciiUpper(name[i]) != upper_wanted[i]) return false;
  }
  return true;
}

// Compares the name after the last of `separators`, or else the whole name.
bool MatchesIgnoringCase(std::string_view image, std::string_view upper_wanted,
                         std::string_view separators) {
  const std::size_t cut = image.find_last_of(separators);
  const std::string_view file_name = cut == std::string_view::npos ? image : image.substr(cut + 1);
  return EqualsUpper(file_name, upper_wanted) || EqualsUpper(image, upper_wanted);
}

}  // namespace

void ProcessList::Look(std::uint32_t pid,
                       const std::function<void(std::string_view image)>& visit) {
  Walk([&](std::uint32_t entry, std::string_view image) {
    if (entry != pid) return true;
    visit(image);
    return false;
  });
}

bool IsRunningProcess(ProcessList& processes, const std::string& exeFileName) {
  const std::string wanted = AsciiUpper(exeFileName);
  const std::string_view separators = processes.NameSeparators();
  // The watchdog asks every few seconds for a process that mostly runs on
  // under the same id: the entry where it was found last time answers alone
  // while it still runs under that name.
  const std::uint32_t last = processes.LastFound();
  if (last != 0) {
    bool still = false;
    processes.Look(last, [&](std::string_view image) {
      still = MatchesIgnoringCase(image, wanted, separators);
    });
    if (still) return true;
  }
  bool found = false;
  std::uint32_t first = 0;
  // The walk goes on after a match: every entry is visited.
  processes.Walk([&](std::uint32_t pid, std::string_view image) {
    if (!found && MatchesIgnoringCase(image, wanted, separators)) {
      found = true;
      first = pid;
    }
    return true;
  });
  processes.SetLastFound(first);
  return found;
}

std::uint32_t FindRunningProcess(ProcessList& processes, const std::string& exeFileName) {
  const std::string wanted = AsciiUpper(exeFileName);
  const std::string_view separators = processes.NameSeparators();
  std::uint32_t found = 0;
  processes.Walk([&](std::uint32_t pid, std::string_view image) {
    if (!MatchesIgnoringCase(image, wanted, separators)) return true;
    found = pid;
    return false;
  });
  return found;
}

std::uint32_t GetPID(ProcessList& processes, const std::string& ProcessName) {
  std::uint32_t result = 0;
  try {
    processes.Walk([&](std::uint32_t pid, std::string_view image) {
      if (image != ProcessName) return true;
      result = pid;
      return false;
    });
  } catch (const std::exception&) {
    // An ordinary failure of the walk reads as no such process.
    return 0;
  }
  return result;
}

void RunServiceCommand(ServiceControl& control, const std::string& action,
                       const std::string& service) {
  control.Run(action, service);
}

}  // namespace cvb
