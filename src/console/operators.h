#pragma once

// The console's operators: one `name:hash` line each in a file of the console
// host (root's, not writable by group or others), the hash Argon2id from
// libsodium (crypto_pwhash_str: salted, deliberately slow and memory-hard).
// The file, not a table of the central database: the console's database
// account then needs no right to write accounts, and whoever learns that
// account's password cannot make himself an operator.

#include <ctime>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>

namespace cvb::console {

// 1 to 64 ASCII letters, digits, '.', '_' or '-', not starting with '-'.
bool ValidOperatorName(const std::string& name);

// What a new password must be: at least kMinPasswordLength bytes, at most
// kMaxPasswordLength.
inline constexpr std::size_t kMinPasswordLength = 10;
inline constexpr std::size_t kMaxPasswordLength = 1024;

// The Argon2id hash of `password` (raises on a failure of the library, such
// as too little memory).
std::string HashPassword(const std::string& password);
bool PasswordMatches(const std::string& hash, const std::string& password);

// The operators file as the running console reads it: read again whenever
// the file changed, so that `cvbackup_console user ...` takes effect at once.
class Operators {
 public:
  explicit Operators(std::string file) : file_(std::move(file)) {}

  // Whether `name` exists and `password` is its password.  Takes about as long
  // for a name that does not exist.  At most two run at once (each needs the
  // hash's memory); the others wait.
  bool Verify(const std::string& name, const std::string& password);
  // Whether `name` is an operator now (a removed operator's sessions end).
  bool Exists(const std::string& name);
  // The reason the file could not be read last, empty when it could.
  std::string Problem();

 private:
  // Reads the file again when it changed; under mutex_.
  void Refresh();

  const std::string file_;
  std::mutex mutex_;
  std::map<std::string, std::string> hashes_;
  std::string problem_;
  struct timespec mtime_ {};
  long long size_ = -1;
  std::counting_semaphore<2> hashing_{2};
};

// Reads the operators file for editing: the names and hashes; a missing file
// is empty.  Raises when the file is unsafe or malformed.
std::map<std::string, std::string> ReadOperatorsFile(const std::string& file);
// Writes the operators file whole: a new file beside it, then renamed over
// it, mode 0640, the group of its folder (the console's group, which reads
// it).  Raises on failure; the old file then stays as it was.
void WriteOperatorsFile(const std::string& file, const std::map<std::string, std::string>& hashes);

}  // namespace cvb::console
