/*
 * Checks operators' passwords against a file of names and Argon2id hashes, and reads and writes
 * that file. Verify, Exists and Problem each take mutex_ and call Refresh, which stats the file
 * and reads it again when its time or size differs from the last look. ReadOperatorsFile opens the
 * file, checks its owner and mode, and parses it; WriteOperatorsFile replaces it whole through a
 * temporary file.
 */
#include "console/operators.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/owner_posix.h"

namespace cvb::console {

namespace {

// Argon2id with three passes over 64 MiB: some 0.2 to 0.5 s on a server's
// core, so that a stolen file's hashes cost a guesser as much per guess.
constexpr unsigned long long kOpsLimit = 3;
constexpr std::size_t kMemLimit = std::size_t{64} << 20;

// The static makes sodium_init run once, even with several threads; it gives 1 when the library
// was already initialised, so only a negative result is a failure.
void InitSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium could not be initialised");
}

// Reads errno, so it has to be used straight after the call that failed.
std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file of root (or of this process's user) that group and others cannot
// write: whoever could write it could make himself an operator.
void CheckSafe(const struct stat& st, const std::string& file) {
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(file + " is not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    throw std::runtime_error(file + " belongs to another user (uid " + std::to_string(st.st_uid) +
                             "): chown root " + file);
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    throw std::runtime_error(file + " can be written by group or others: chmod go-w " + file);
  }
  if (st.st_mode & S_IROTH) {
    throw std::runtime_error(file + " can be read by others: chmod o-r " + file);
  }
}

// One malformed line rejects the whole file. Empty lines and lines starting with # are skipped but
// still counted, and of two lines with the same name the later one wins.
std::map<std::string, std::string> Parse(const std::string& text, const std::string& file) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const auto colon = line.find(':');
    const std::string name = line.substr(0, colon);
    // The missing colon must be tested first: npos + 1 wraps to 0, and the comparison would then
    // look at the start of the line.
    if (colon == std::string::npos || !ValidOperatorName(name) ||
        line.compare(colon + 1, 10, "$argon2id$") != 0) {
      throw std::runtime_error(file + ": line " + std::to_string(number) +
                               " is not name:argon2id-hash");
    }
    out[name] = line.substr(colon + 1);
  }
  return out;
}

}  // namespace

bool ValidOperatorName(const std::string& name) {
  // The empty test comes first because name[0] is read after it. The allowed set leaves out the
  // colon and the line break, which delimit the file's entries.
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string HashPassword(const std::string& password) {
  InitSodium();
  std::vector<char> out(crypto_pwhash_STRBYTES);
  if (crypto_pwhash_str(out.data(), password.data(), password.size(), kOpsLimit, kMemLimit) != 0) {
    throw std::runtime_error("The password hash could not be computed (out of memory?)");
  }
  // The text ends at the first zero byte. It carries the salt and the cost limits, so
  // PasswordMatches needs nothing but this string.
  return std::string(out.data());
}

bool PasswordMatches(const std::string& hash, const std::string& password) {
  InitSodium();
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool Operators::Verify(const std::string& name, const std::string& password) {
  std::string hash;
  {
    // The lock covers only the lookup; the hash is copied out so that the slow computation does
    // not hold up Exists or other lookups.
    std::lock_guard<std::mutex> lock(mutex_);
    Refresh();
    const auto it = hashes_.find(name);
    if (it != hashes_.end()) hash = it->second;
  }
  // An unknown name is checked against a hash of the same cost, so that the
  // answer's time does not tell which names exist.
  static const std::string dummy = HashPassword("cvbackup-console: no such operator");
  // Taken after mutex_ is released, so a caller waiting here for a free slot does not block the
  // map.
  hashing_.acquire();
  bool ok = false;
  try {
    // The comparison stands before the empty test so that it runs for unknown names too. The empty
    // test then refuses them, even if the password given is the dummy's own.
    ok = PasswordMatches(hash.empty() ? dummy : hash, password) && !hash.empty();
  } catch (...) {
    // Without this a throwing hash would keep its slot, and after two of them each later Verify
    // would wait for ever.
    hashing_.release();
    throw;
  }
  hashing_.release();
  return ok;
}

bool Operators::Exists(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  return hashes_.count(name) != 0;
}

std::string Operators::Problem() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  return problem_;
}

void Operators::Refresh() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    hashes_.clear();
    problem_ = SystemError("Cannot read the operators file " + file_);
    // No real file has this size, so a file that comes back is read again even with its old
    // modification time.
    size_ = -1;
    return;
  }
  if (st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec &&
      st.st_size == size_) {
    return;
  }
  // Recorded from the stat made before the reading, so that a file changed meanwhile shows a newer
  // time and is read again at the next call.
  mtime_ = st.st_mtim;
  size_ = st.st_size;
  try {
    hashes_ = ReadOperatorsFile(file_);
    problem_.clear();
  } catch (const std::exception& e) {
    // An unsafe or broken file lets nobody in.
    hashes_.clear();
    problem_ = e.what();
  }
}

std::map<std::string, std::string> ReadOperatorsFile(const std::string& file) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return {};
    throw std::runtime_error(SystemError("Cannot open the operators file " + file));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(SystemError("Cannot stat " + file));
  // Judges the open descriptor, not the path, so the file that was checked is the one read below.
  CheckSafe(st, file);
  if (st.st_size > (1 << 20)) throw std::runtime_error(file + " is larger than 1 MiB");
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(SystemError("Cannot read " + file));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return Parse(text, file);
}

void WriteOperatorsFile(const std::string& file, const std::map<std::string, std::string>& hashes) {
  const auto slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
  struct stat dir {};
  if (::stat(folder.empty() ? "/" : folder.c_str(), &dir) != 0) {
    throw std::runtime_error(SystemError("Cannot reach the folder of " + file));
  }
  // In the same folder, because rename can only replace a file within one file system. mkstemp
  // overwrites the X's in place, so temp then holds the real name.
  std::string temp = file + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) throw std::runtime_error(SystemError("Cannot make a new file beside " + file));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  try {
    std::string text =
        "# Operators of the fleet console: name:Argon2id hash.  Edit with\n"
        "# cvbackup_console user add|passwd|remove NAME.\n";
    for (const auto& [name, hash] : hashes) text += name + ":" + hash + "\n";
    // Set before any hash is written; mkstemp creates the file for its owner alone. Only root can
    // give the file to root, so other users keep their own ownership and group.
    if (::fchmod(fd.get(), 0640) != 0 ||
        (::geteuid() == 0 && ::fchown(fd.get(), 0, dir.st_gid) != 0)) {
      throw std::runtime_error(SystemError("Cannot set the mode of " + temp));
    }
    std::size_t done = 0;
    while (done < text.size()) {
      // A write may take only part of the text; done marks where the next one goes on.
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(SystemError("Cannot write " + temp));
      done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
      throw std::runtime_error(SystemError("Cannot write " + temp));
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
      throw std::runtime_error(SystemError("Cannot replace " + file));
    }
  } catch (...) {
    ::unlink(temp.c_str());
    // The rename is the last step that can fail, so on this path the old file has not been
    // touched.
    throw;
  }
}

}  // namespace cvb::console
