// The Firebird client over the ISC C API of the client library (loaded at
// first use), the same on every platform: one attachment per query, every
// handle owned by an RAII wrapper so that each failure path detaches and
// frees what was made.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "clients/attach_runner.h"
#include "clients/attachment_canceller.h"
#include "clients/fbclient_library.h"

namespace cvb {
namespace {

bool Failed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

// The client's text for a status vector, its lines joined into one: after a
// sentence by a blank, after a fragment ("Table unknown") by "; ".
std::string StatusText(const FbClientApi& api, const ISC_STATUS* status) {
  std::string text;
  char line[1024];
  const ISC_STATUS* cursor = status;
  while (api.fb_interpret(line, sizeof line, &cursor) > 0) {
    if (!text.empty()) text += text.back() == '.' ? " " : "; ";
    text += line;
  }
  return text.empty() ? std::string("Firebird client error") : text;
}

void Check(const FbClientApi& api, const ISC_STATUS* status) {
  if (Failed(status)) throw std::runtime_error(StatusText(api, status));
}

// The database parameter buffer.  It carries the password, so its memory is
// wiped when it goes.
class Dpb {
 public:
  Dpb() { bytes_.push_back(isc_dpb_version1); }
  ~Dpb() { Wipe(bytes_); }
  Dpb(const Dpb&) = delete;
  Dpb& operator=(const Dpb&) = delete;

  void AddString(char tag, const std::string& value, const char* what) {
    if (value.size() > 255) throw std::runtime_error(std::string(what) + " is too long");
    Reserve(2 + value.size());
    bytes_.push_back(tag);
    bytes_.push_back(static_cast<char>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  void AddInt(char tag, std::int32_t value) {
    Reserve(6);
    bytes_.push_back(tag);
    bytes_.push_back(4);
    const auto u = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<char>(u >> shift));
  }
  const char* data() const { return bytes_.data(); }
  short size() const { return static_cast<short>(bytes_.size()); }

 private:
  // Grows by copying into a fresh buffer and wiping the old one, so no copy
  // of the password is left behind in freed memory.
  void Reserve(std::size_t more) {
    if (bytes_.size() + more <= bytes_.capacity()) return;
    std::vector<char> bigger;
    bigger.reserve(2 * (bytes_.size() + more));
    bigger.assign(bytes_.begin(), bytes_.end());
    Wipe(bytes_);
    bytes_.swap(bigger);
  }
  std::vector<char> bytes_;
};

// The message of a login that the server refused without naming a reason
// (Firebird's "Error occurred during login"): what a server answers when it
// accepts none of the login methods the client offers.
std::string RefusedLoginMessage(const std::string& login_methods, const std::string& text) {
  const bool offers_legacy = login_methods.find("Legacy_Auth") != std::string::npos;
  std::string message =
      "The backup database server and this client share no login method: the client offers " +
      login_methods + " (setting Autenticacao_BD_Backup) and the server refused the login";
  message += offers_legacy
                 ? "; the server must allow one of them (its AuthServer setting)"
                 : "; a server that knows only legacy logins (Firebird 2.5, or users made "
                   "with Legacy_UserManager) needs Legacy_Auth added to Autenticacao_BD_Backup "
                   "(Autenticacao_BD_Backup=Srp256,Srp,Legacy_Auth)";
  return message + " (" + text + ")";
}

// An attachment, known to `canceller` (when there is one) from the moment it
// exists until it is detached, so that the question's bound can abort it.
class Attachment {
 public:
  // With a `runner`, the attach runs on a thread of its own and is given
  // up after `limit`.
  Attachment(const FbClientApi& api, const std::string& address, const Dpb& dpb,
             const std::string& login_methods, AttachmentCanceller* canceller, AttachRunner* runner,
             std::chrono::milliseconds limit)
      : api_(api), canceller_(canceller) {
    if (address.size() > 32767) throw std::runtime_error("The database address is too long");
    ISC_STATUS_ARRAY status = {};
    if (runner != nullptr) {
      handle_ = runner->Attach(api_, address, dpb.data(), dpb.size(), status, limit);
    } else {
      api_.isc_attach_database(status, static_cast<short>(address.size()), address.c_str(),
                               &handle_, dpb.size(), dpb.data());
    }
    if (Failed(status) && status[1] == isc_login_error) {
      throw std::runtime_error(RefusedLoginMessage(login_methods, StatusText(api_, status)));
    }
    Check(api_, status);
    if (canceller_ != nullptr) canceller_->Attached(handle_);
  }
  ~Attachment() {
    if (handle_ == 0) return;
    ISC_STATUS_ARRAY status = {};
    // The answer has been read (or the failure is already on its way out);
    // a failing detach has nothing to add to either.
    (void)api_.isc_detach_database(status, &handle_);
    if (canceller_ != nullptr) canceller_->Detached();
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  isc_db_handle* handle() { return &handle_; }

 private:
  const FbClientApi& api_;
  AttachmentCanceller* canceller_;
  isc_db_handle handle_ = 0;
};

// A read-only, read-committed transaction that never waits on a lock; rolled
// back unless it was committed.
class Transaction {
 public:
  Transaction(const FbClientApi& api, Attachment& attachment) : api_(api) {
    static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                               isc_tpb_rec_version, isc_tpb_nowait};
    ISC_STATUS_ARRAY status = {};
    api_.isc_start_transaction(status, &handle_, 1, attachment.handle(),
                               static_cast<int>(sizeof tpb), tpb);
    Check(api_, status);
  }
  ~Transaction() {
    if (handle_ == 0) return;
    ISC_STATUS_ARRAY status = {};
    (void)api_.isc_rollback_transaction(status, &handle_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit() {
    ISC_STATUS_ARRAY status = {};
    api_.isc_commit_transaction(status, &handle_);
    Check(api_, status);
  }
  isc_tr_handle* handle() { return &handle_; }

 private:
  const FbClientApi& api_;
  isc_tr_handle handle_ = 0;
};

class Statement {
 public:
  Statement(const FbClientApi& api, Attachment& attachment) : api_(api) {
    ISC_STATUS_ARRAY status = {};
    api_.isc_dsql_allocate_statement(status, attachment.handle(), &handle_);
    Check(api_, status);
  }
  ~Statement() { Drop(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void Drop() {
    if (handle_ == 0) return;
    ISC_STATUS_ARRAY status = {};
    (void)api_.isc_dsql_free_statement(status, &handle_, DSQL_drop);
    handle_ = 0;
  }
  isc_stmt_handle* handle() { return &handle_; }

 private:
  const FbClientApi& api_;
  isc_stmt_handle handle_ = 0;
};

// An output descriptor area for `columns` columns, with a buffer and a null
// indicator for each of them.
class OutputArea {
 public:
  explicit OutputArea(short columns)
      : words_((XSQLDA_LENGTH(columns) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)) {
    da()->version = SQLDA_VERSION1;
    da()->sqln = columns;
  }
  XSQLDA* da() { return reinterpret_cast<XSQLDA*>(words_.data()); }

  // Gives every described column a buffer.  Text columns keep their type;
  // every other type is asked of the server as variable-length text, which
  // it converts, so the value can be read as text whatever the column's
  // declared type.
  void Bind() {
    const short n = da()->sqld;
    buffers_.assign(n, {});
    indicators_.assign(n, 0);
    for (short i = 0; i < n; ++i) {
      XSQLVAR& var = da()->sqlvar[i];
      const int type = var.sqltype & ~1;
      if (type != SQL_TEXT && type != SQL_VARYING) {
        var.sqltype = SQL_VARYING;
        var.sqlscale = 0;
        var.sqlsubtype = 0;
        var.sqllen = 255;
      }
      var.sqltype |= 1;  // ask for the null indicator
      const std::size_t size = static_cast<std::size_t>(var.sqllen) +
                               ((var.sqltype & ~1) == SQL_VARYING ? sizeof(short) : 0);
      buffers_[i].assign(size == 0 ? 1 : size, '\0');
      var.sqldata = buffers_[i].data();
      var.sqlind = &indicators_[i];
    }
  }

  // The first column of the fetched row as text: NULL reads as empty text,
  // and the blanks that pad a fixed-length CHAR value are not part of it.
  std::string FirstValue() {
    const XSQLVAR& var = da()->sqlvar[0];
    if (indicators_[0] < 0) return std::string();
    const char* data = var.sqldata;
    if ((var.sqltype & ~1) == SQL_VARYING) {
      short length = 0;
      std::memcpy(&length, data, sizeof length);
      if (length < 0 || length > var.sqllen) length = var.sqllen;
      return std::string(data + sizeof(short), static_cast<std::size_t>(length));
    }
    std::string text(data, static_cast<std::size_t>(var.sqllen));
    const auto end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
  }

 private:
  std::vector<std::max_align_t> words_;
  std::vector<std::vector<char>> buffers_;
  std::vector<short> indicators_;
};

// The connect time-out the client library is given: the attachment's own,
// and never beyond the bound of the whole question (plus a second, so that
// the bound, not the library, is what ends a question that runs out of time
// there).  The library applies it to the connection and its first exchange,
// where there is no attachment yet that the bound could abort.
int ConnectTimeout(const FirebirdAttachment& attachment) {
  int seconds = attachment.connect_timeout_s;
  if (attachment.question_timeout_s > 0) {
    const int cap = attachment.question_timeout_s + 1;
    if (seconds <= 0 || seconds > cap) seconds = cap;
  }
  return seconds;
}

std::optional<std::string> Ask(const FbClientApi& api, const FirebirdAttachment& attachment,
                               const std::string& sql, const std::string& login_methods,
                               AttachmentCanceller* canceller, AttachRunner* runner,
                               std::chrono::milliseconds attach_limit) {
  Dpb dpb;
  dpb.AddString(isc_dpb_user_name, attachment.user, "The user name");
  dpb.AddString(isc_dpb_password, attachment.password, "The password");
  dpb.AddString(isc_dpb_auth_plugin_list, login_methods, "The login methods");
  const int connect_timeout_s = ConnectTimeout(attachment);
  if (connect_timeout_s > 0) dpb.AddInt(isc_dpb_connect_timeout, connect_timeout_s);

  Attachment db(api, attachment.address, dpb, login_methods, canceller, runner, attach_limit);
  Transaction tr(api, db);
  Statement st(api, db);

  ISC_STATUS_ARRAY status = {};
  auto area = std::make_unique<OutputArea>(1);
  api.isc_dsql_prepare(status, tr.handle(), st.handle(), static_cast<unsigned short>(sql.size()),
                       sql.c_str(), SQL_DIALECT_V6, area->da());
  Check(api, status);
  const short columns = area->da()->sqld;
  if (columns == 0) throw std::runtime_error("The statement returns no columns");
  if (columns > area->da()->sqln) {
    area = std::make_unique<OutputArea>(columns);
    api.isc_dsql_describe(status, st.handle(), SQL_DIALECT_V6, area->da());
    Check(api, status);
  }
  area->Bind();

  api.isc_dsql_execute(status, tr.handle(), st.handle(), SQL_DIALECT_V6, nullptr);
  Check(api, status);
  const ISC_STATUS fetched = api.isc_dsql_fetch(status, st.handle(), SQL_DIALECT_V6, area->da());
  std::optional<std::string> value;
  if (fetched != 100) {
    Check(api, status);
    value = area->FirstValue();
  }
  st.Drop();
  tr.Commit();
  return value;
}

class IscFirebirdClient : public FirebirdClient {
 public:
  IscFirebirdClient(std::vector<std::string> libraries, LibraryLoader load,
                    QuestionLimitFactory limit, std::string login_methods)
      : libraries_(std::move(libraries)),
        load_(std::move(load)),
        limit_(std::move(limit)),
        login_methods_(std::move(login_methods)) {}

  std::optional<std::string> QueryFirstValue(const FirebirdAttachment& attachment,
                                             const std::string& sql) override {
    const FbClientApi& api = LoadFbClient(libraries_, load_);
    if (sql.size() > 65535) throw std::runtime_error("The statement is too long");
    if (attachment.question_timeout_s <= 0) {
      return Ask(api, attachment, sql, login_methods_, nullptr, nullptr, {});
    }
    // The client library bounds only the first exchange of an attachment
    // (the connect time-out); a server that stops answering after it would
    // hold the caller for good.  Once the question's time is up the
    // attachment is aborted through the library, and the platform's limit
    // (where there is one) ends what waits before the attachment exists.
    // Where the platform has no such limit, the attach runs on a thread of
    // its own that the question gives up at the bound (see AttachRunner).
    const std::chrono::seconds bound(attachment.question_timeout_s);
    // The library's own connect time-out (at most the bound and a second)
    // ends a stall in the connection's first exchange by itself, leaving no
    // thread behind: the attach is given up only a second after it.
    const std::chrono::milliseconds attach_limit =
        std::max(bound, std::chrono::seconds(ConnectTimeout(attachment))) + std::chrono::seconds(1);
    const std::unique_ptr<QuestionLimit> limit = limit_ ? limit_(bound) : nullptr;
    AttachmentCanceller canceller(api, bound);
    try {
      return Ask(api, attachment, sql, login_methods_, &canceller, limit_ ? nullptr : &runner_,
                 attach_limit);
    } catch (const std::runtime_error& e) {
      const bool given_up = dynamic_cast<const AttachGivenUp*>(&e) != nullptr;
      if (!given_up && !canceller.Expired() && !(limit && limit->Cut())) throw;
      throw std::runtime_error("The backup database did not answer within " +
                               std::to_string(attachment.question_timeout_s) + " s (" + e.what() +
                               ")");
    }
  }

 private:
  std::vector<std::string> libraries_;
  LibraryLoader load_;
  QuestionLimitFactory limit_;
  std::string login_methods_;
  AttachRunner runner_;
};

}  // namespace

std::unique_ptr<FirebirdClient> MakeIscFirebirdClient(std::vector<std::string> libraries,
                                                      LibraryLoader load,
                                                      QuestionLimitFactory limit,
                                                      std::string login_methods) {
  return std::make_unique<IscFirebirdClient>(std::move(libraries), std::move(load),
                                             std::move(limit), std::move(login_methods));
}

}  // namespace cvb
