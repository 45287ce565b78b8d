// Whether a file may choose what the service runs or reads, on Linux: the
// rule of ssh's StrictModes, applied to every folder a name is looked up in
// on the way to the file (links followed as the system follows them), so that
// no account but root and the service's own can put another file in its
// place, now or later.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/trusted_file.h"
#include "base/trusted_path_posix.h"

namespace cvb {

namespace {

// Symbolic links followed on one walk, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// The mask drops the file type bits: a regular file's 0100664 comes out as "0664".
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The effective uid counts, so the same file can pass under one account and fail under another.
bool Administrator(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string Join(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path;
}

// Empty names vanish: "/usr//lib/" gives "usr", "lib". With `front` the names go before those
// still waiting, in their own order: "x/y" put before "z" leaves x, y, z.
void SplitInto(const std::string& path, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t slash = std::min(path.find('/', from), path.size());
    if (slash > from) parts.emplace_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

// Resolves a path by moving names from a list still to do into a link-free folder path, and stops
// at the first problem.
class Walk {
 public:
  explicit Walk(std::string path) : path_(std::move(path)) {}

  // For /a/l/f with l a link to ../b, "/" and "/a" are checked, then l is replaced by "..", "b";
  // ".." leads back to "/", and the file examined is /b/f.
  PathTrust Run() {
    PathTrust result;
    if (path_.empty()) return Fail("the path is empty");
    std::string absolute = path_;
    if (absolute.front() != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr) return Fail("the current folder is unknown");
      absolute = std::string(cwd) + "/" + absolute;
    }
    std::deque<std::string> todo;
    SplitInto(absolute, todo, false);
    if (todo.empty()) return Fail("\"/\" is a folder, not a file");
    std::vector<std::string> current;  // the real folder looked in
    int links = 0;
    while (!todo.empty()) {
      const std::string name = todo.front();
      todo.pop_front();
      if (name == ".") continue;
      // No link ever stays in `current`, so dropping its last name gives the real parent; at "/"
      // it changes nothing, as in the kernel.
      if (name == "..") {
        if (!current.empty()) current.pop_back();
        continue;
      }
      const std::string folder = Join(current);
      struct stat dir {};
      if (lstat(folder.c_str(), &dir) != 0) return Fail("\"" + folder + "\": " + Errno());
      bool sticky = false;
      // The folder is judged before the name is looked up in it, so a missing entry is reported
      // only for a folder that passed.
      if (std::string why = FolderProblem(folder, dir, sticky); !why.empty()) return Fail(why);
      current.push_back(name);
      const std::string entry = Join(current);
      struct stat st {};
      if (lstat(entry.c_str(), &st) != 0) {
        // Saved at once, since building the message may change errno.
        const int err = errno;
        PathTrust missing = Fail("\"" + entry + "\": " + std::strerror(err));
        missing.missing = err == ENOENT;
        return missing;
      }
      // Comes before the type is looked at, so it holds for links and folders as well as for the
      // final file.
      if (sticky && !Administrator(st.st_uid)) {
        return Fail("\"" + entry + "\" belongs to uid " + std::to_string(st.st_uid) + " in \"" +
                    folder +
                    "\", a folder where anyone may make entries; keep the file in a folder of "
                    "root's own");
      }
      // A link's own mode is not judged, as Linux shows 0777 for each; who can replace it depends
      // on its folder.
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return Fail("too many symbolic links on the way");
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(entry.c_str(), target.data(), target.size());
        if (n < 0) return Fail("\"" + entry + "\": " + Errno());
        // readlink() writes no terminator, so its count sets the length.
        target.resize(static_cast<std::size_t>(n));
        // A relative target starts from the folder that holds the link, an absolute one from "/".
        current.pop_back();
        if (!target.empty() && target.front() == '/') current.clear();
        SplitInto(target, todo, true);
        continue;
      }
      // A folder met here is judged on the next turn, when a name is looked up in it.
      if (S_ISDIR(st.st_mode)) {
        if (todo.empty()) return Fail("\"" + entry + "\" is a folder, not a file");
        continue;
      }
      if (!todo.empty()) return Fail("\"" + entry + "\" is not a folder");
      if (!S_ISREG(st.st_mode)) return Fail("\"" + entry + "\" is not a regular file");
      if (!Administrator(st.st_uid)) {
        return Fail("\"" + entry + "\" belongs to uid " + std::to_string(st.st_uid) +
                    ", neither root nor the service's account: chown root " + entry);
      }
      if (WritableByOthers(st)) {
        return Fail("\"" + entry + "\" can be written by group or others (mode " +
                    ModeText(st.st_mode) + "): chmod go-w " + entry);
      }
      return result;
    }
    return result;
  }

 private:
  static std::string Errno() { return std::strerror(errno); }

  // Why names looked up in `folder` cannot be trusted; empty when they can.
  // `sticky`: only entries of root or the service's account can be.
  static std::string FolderProblem(const std::string& folder, const struct stat& st, bool& sticky) {
    if (!S_ISDIR(st.st_mode)) return "\"" + folder + "\" is not a folder";
    // Ownership matters even when the mode looks strict, because an owner can change the mode at
    // will.
    if (!Administrator(st.st_uid)) {
      return "the folder \"" + folder + "\" belongs to uid " + std::to_string(st.st_uid) +
             ", neither root nor the service's account, who can put another file in its "
             "place: chown root " +
             folder;
    }
    if (!WritableByOthers(st)) return {};
    // In a sticky folder only root, the folder's owner and an entry's owner can remove or rename
    // that entry. Root's /tmp with mode 1777 therefore passes here, leaving the entry's owner to
    // be checked by the caller.
    if ((st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) {
      sticky = true;
      return {};
    }
    return "the folder \"" + folder + "\" can be written by group or others (mode " +
           ModeText(st.st_mode) + "), who can put another file in its place: chmod go-w " + folder;
  }

  // Names the path as it was given, while `why` names the entry at fault; `missing` stays false
  // unless the caller sets it.
  PathTrust Fail(const std::string& why) const {
    PathTrust result;
    result.reason = "\"" + path_ + "\" cannot be trusted: " + why;
    return result;
  }

  const std::string path_;
};

}  // namespace

PathTrust CheckTrustedPath(const std::string& path) { return Walk(path).Run(); }

// A missing file also gives a reason here; callers that must tell it apart use CheckTrustedPath.
std::string UntrustedFileReason(const std::string& path) { return CheckTrustedPath(path).reason; }

}  // namespace cvb
