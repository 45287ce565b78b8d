// A stand-in for the Firebird client library (fbclient.dll) that the Windows
// tests load in place of the real one, which no package of this machine
// offers.  It exports the ISC functions the backup-task probe resolves and
// answers the probe's one question as the file fbclient-stand-in.txt in the
// DLL's own folder says, read afresh at every attach.  Its first word:
//   idle   no backup task runs: the question gives "N" (also when the file
//          is missing or empty);
//   task   a backup task runs: the question gives "S";
//   down   isc_attach_database fails with a network error, as when the
//          server is gone;
//   stall-<call>  the question gives "N", but the call <call> (attach,
//          transaction, prepare, execute, fetch, commit, detach) waits as for
//          a server that stopped answering: until the attachment is aborted
//          (fb_cancel_operation with fb_cancel_abort), or 20 s, and then fails
//          with a network error; once aborted, every further call on the
//          attachment fails at once.  A stalled attach has no attachment
//          yet: it waits out the connect time-out of its parameter buffer
//          (isc_dpb_connect_timeout), as the real client does for a server
//          silent at the connection's first exchange.
//   stall-login[-<ms>]  the attach waits as for a server that stops
//          answering after the connection's first exchange, where no
//          time-out of the parameter buffer applies and nothing can abort
//          it: for <ms> milliseconds (20 s without), and then attaches, with
//          the answer "N".  stand_in_open_attachments() counts the
//          attachments made and not detached yet.
// Any other first word fails the attach with a message that names it.
//
// The answer chosen at attach travels in the handles (database, transaction,
// statement), so the stand-in keeps no state of its own.

#include <ibase.h>
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

// Handle values: the answer, and a flag set once the row has been fetched.
constexpr unsigned kIdle = 1;
constexpr unsigned kTask = 2;
constexpr unsigned kFetched = 0x100;

// A handle is an integer on 64-bit targets and a pointer on 32-bit ones
// (FB_API_HANDLE): the stand-in keeps its small values in either.
template <typename H = FB_API_HANDLE>
unsigned Value(H handle) {
  if constexpr (std::is_pointer_v<H>) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle));
  } else {
    return handle;
  }
}

template <typename H = FB_API_HANDLE>
H Handle(unsigned value) {
  if constexpr (std::is_pointer_v<H>) {
    return reinterpret_cast<H>(static_cast<std::uintptr_t>(value));
  } else {
    return value;
  }
}

// Error codes the stand-in reports; fb_interpret gives their text.
constexpr ISC_STATUS kUnknownWord = 335544382L;  // isc_random

void Succeed(ISC_STATUS* status) {
  status[0] = isc_arg_gds;
  status[1] = 0;
  status[2] = isc_arg_end;
}

ISC_STATUS Fail(ISC_STATUS* status, ISC_STATUS code) {
  status[0] = isc_arg_gds;
  status[1] = code;
  status[2] = isc_arg_end;
  return code;
}

// The folder of this DLL, with a trailing backslash.
std::wstring OwnFolder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&OwnFolder), &self)) {
    return {};
  }
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring folder(path, n);
  folder.erase(folder.find_last_of(L"\\/") + 1);
  return folder;
}

// The first word of fbclient-stand-in.txt; "idle" when there is none.
std::string ScriptedWord() {
  FILE* file = _wfopen((OwnFolder() + L"fbclient-stand-in.txt").c_str(), L"rb");
  if (file == nullptr) return "idle";
  char text[256] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  std::string word;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (blank && !word.empty()) break;
    if (!blank) word += c;
  }
  return word.empty() ? "idle" : word;
}

// The word of the last attach that named an unknown one (for its message).
std::string unknown_word;

// The call that stalls ("" for none), chosen at attach, and the event that
// an abort sets.  One attachment at a time, as the probe makes them.
std::string stalled_call;
HANDLE aborted = CreateEventW(nullptr, TRUE, FALSE, nullptr);

constexpr DWORD kGiveUpMs = 20000;

// Attachments made and not detached yet.
std::atomic<long> open_attachments{0};

// The wait of "stall-login[-<ms>]" in milliseconds.
DWORD LoginStall(const std::string& call) {
  if (call.size() <= 6) return kGiveUpMs;
  return static_cast<DWORD>(std::strtoul(call.c_str() + 6, nullptr, 10));
}

// The connect time-out (seconds) in a database parameter buffer; 0 for none.
int ConnectTimeout(short size, const ISC_SCHAR* dpb) {
  const auto* p = reinterpret_cast<const unsigned char*>(dpb);
  for (int i = 1; i + 1 < size;) {
    const int tag = p[i];
    const int length = p[i + 1];
    if (tag == isc_dpb_connect_timeout && length == 4 && i + 6 <= size) {
      return p[i + 2] | p[i + 3] << 8 | p[i + 4] << 16 | p[i + 5] << 24;
    }
    i += 2 + length;
  }
  return 0;
}

// Whether `call` goes on: false (with a network error in `status`) when the
// attachment was aborted, or when `call` is the one that stalls, after the
// stall.
bool Proceed(ISC_STATUS* status, const char* call) {
  if (stalled_call == call) (void)WaitForSingleObject(aborted, kGiveUpMs);
  if (stalled_call == call || WaitForSingleObject(aborted, 0) == WAIT_OBJECT_0) {
    Fail(status, isc_network_error);
    return false;
  }
  return true;
}

}  // namespace

ISC_STATUS ISC_EXPORT isc_attach_database(ISC_STATUS* status, short, const ISC_SCHAR*,
                                          isc_db_handle* db, short dpb_size, const ISC_SCHAR* dpb) {
  const std::string word = ScriptedWord();
  if (word == "down") return Fail(status, isc_network_error);
  (void)ResetEvent(aborted);
  stalled_call = word.rfind("stall-", 0) == 0 ? word.substr(6) : std::string();
  if (stalled_call == "attach") {
    const int timeout_s = ConnectTimeout(dpb_size, dpb);
    Sleep(timeout_s > 0 && timeout_s * 1000 < static_cast<int>(kGiveUpMs)
              ? static_cast<DWORD>(timeout_s) * 1000
              : kGiveUpMs);
    return Fail(status, isc_network_error);
  }
  if (stalled_call.rfind("login", 0) == 0) {
    Sleep(LoginStall(stalled_call));
    stalled_call.clear();
  }
  if (word != "idle" && word != "task" && word.rfind("stall-", 0) != 0) {
    unknown_word = word;
    return Fail(status, kUnknownWord);
  }
  *db = Handle(word == "task" ? kTask : kIdle);
  ++open_attachments;
  Succeed(status);
  return 0;
}

extern "C" __declspec(dllexport) long stand_in_open_attachments() { return open_attachments; }

ISC_STATUS ISC_EXPORT isc_detach_database(ISC_STATUS* status, isc_db_handle* db) {
  const bool proceeded = Proceed(status, "detach");
  if (Value(*db) != 0) --open_attachments;
  *db = Handle(0);
  if (!proceeded) return status[1];
  Succeed(status);
  return 0;
}

ISC_STATUS ISC_EXPORT_VARARG isc_start_transaction(ISC_STATUS* status, isc_tr_handle* tr,
                                                   short count, ...) {
  va_list args;
  va_start(args, count);
  isc_db_handle* db = va_arg(args, isc_db_handle*);
  va_end(args);
  if (!Proceed(status, "transaction")) return status[1];
  *tr = *db;
  Succeed(status);
  return 0;
}

ISC_STATUS ISC_EXPORT isc_commit_transaction(ISC_STATUS* status, isc_tr_handle* tr) {
  if (!Proceed(status, "commit")) return status[1];
  *tr = Handle(0);
  Succeed(status);
  return 0;
}

ISC_STATUS ISC_EXPORT isc_rollback_transaction(ISC_STATUS* status, isc_tr_handle* tr) {
  *tr = Handle(0);
  Succeed(status);
  return 0;
}

ISC_STATUS ISC_EXPORT isc_dsql_allocate_statement(ISC_STATUS* status, isc_db_handle* db,
                                                  isc_stmt_handle* st) {
  *st = *db;
  Succeed(status);
  return 0;
}

// One column, CHAR(1).
static void Describe(XSQLDA* da) {
  da->sqld = 1;
  if (da->sqln < 1) return;
  XSQLVAR& var = da->sqlvar[0];
  var.sqltype = SQL_TEXT | 1;
  var.sqlscale = 0;
  var.sqlsubtype = 0;
  var.sqllen = 1;
}

ISC_STATUS ISC_EXPORT isc_dsql_prepare(ISC_STATUS* status, isc_tr_handle*, isc_stmt_handle*,
                                       unsigned short, const ISC_SCHAR*, unsigned short,
                                       XSQLDA* da) {
  if (!Proceed(status, "prepare")) return status[1];
  if (da != nullptr) Describe(da);
  Succeed(status);
  return 0;
}

ISC_STATUS ISC_EXPORT isc_dsql_describe(ISC_STATUS* status, isc_stmt_handle*, unsigned short,
                                        XSQLDA* da) {
  Describe(da);
  Succeed(status);
  return 0;
}

ISC_STATUS ISC_EXPORT isc_dsql_execute(ISC_STATUS* status, isc_tr_handle*, isc_stmt_handle*,
                                       unsigned short, const XSQLDA*) {
  if (!Proceed(status, "execute")) return status[1];
  Succeed(status);
  return 0;
}

// One row, then the end of the rows (100).
ISC_STATUS ISC_EXPORT isc_dsql_fetch(ISC_STATUS* status, isc_stmt_handle* st, unsigned short,
                                     const XSQLDA* da) {
  if (!Proceed(status, "fetch")) return status[1];
  Succeed(status);
  if ((Value(*st) & kFetched) != 0) return 100;
  const XSQLVAR& var = da->sqlvar[0];
  const char value = (Value(*st) & 0xff) == kTask ? 'S' : 'N';
  if ((var.sqltype & ~1) == SQL_VARYING) {
    const short length = 1;
    std::memcpy(var.sqldata, &length, sizeof length);
    var.sqldata[sizeof length] = value;
  } else {
    var.sqldata[0] = value;
  }
  if (var.sqlind != nullptr) *var.sqlind = 0;
  *st = Handle(Value(*st) | kFetched);
  return 0;
}

ISC_STATUS ISC_EXPORT isc_dsql_free_statement(ISC_STATUS* status, isc_stmt_handle* st,
                                              unsigned short option) {
  if (option == DSQL_drop) *st = Handle(0);
  Succeed(status);
  return 0;
}

ISC_LONG ISC_EXPORT fb_interpret(ISC_SCHAR* buffer, unsigned int size, const ISC_STATUS** vector) {
  const ISC_STATUS* v = *vector;
  if (v[0] != isc_arg_gds || v[1] == 0) return 0;
  std::string text;
  if (v[1] == isc_network_error) {
    text = "Unable to complete network request to host \"127.0.0.1\".";
  } else if (v[1] == kUnknownWord) {
    text = "fbclient-stand-in.txt names no answer the stand-in knows: \"" + unknown_word + "\"";
  } else {
    text = "Stand-in error " + std::to_string(v[1]);
  }
  *vector = v + 2;  // the next cluster: the end of the vector
  if (size == 0) return 0;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<ISC_LONG>(n);
}

// Only the abort is known; it ends a stalled call, as closing the connection
// does in the real client.
ISC_STATUS ISC_EXPORT fb_cancel_operation(ISC_STATUS* status, isc_db_handle* db,
                                          ISC_USHORT option) {
  if (db == nullptr || Value(*db) == 0) return Fail(status, isc_bad_db_handle);
  if (option == fb_cancel_abort) (void)SetEvent(aborted);
  Succeed(status);
  return 0;
}
