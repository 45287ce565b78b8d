// The MySQL client over the C API of the client library (loaded at first
// use), the same on every platform.

#include <mutex>
#include <stdexcept>

#include "clients/mysql_api.h"
#include "clients/mysql_conversation.h"

namespace cvb {

namespace {

// The connection's character set.  Escaping follows the connection's set, so
// naming it keeps a server that forces a multibyte set (such as GBK) from
// turning an escape into part of a character.
constexpr const char* kCharacterSet = "utf8mb4";

// The largest packet the server may send: a row of the request table takes
// a few hundred bytes, and a longer packet ends the call with an error
// instead of growing the buffer that holds it without end.
constexpr std::size_t kMaxPacketBytes = std::size_t{1} << 20;

// Loads the client library once per client; a failure is not remembered.
class ApiLoader {
 public:
  ApiLoader(std::vector<std::string> libraries, LibraryLoader load)
      : libraries_(std::move(libraries)), load_(std::move(load)) {}
  std::shared_ptr<const MySqlApi> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!api_) api_ = LoadMySqlApi(libraries_, load_);
    return api_;
  }

 private:
  std::vector<std::string> libraries_;
  LibraryLoader load_;
  std::mutex mutex_;
  std::shared_ptr<const MySqlApi> api_;
};

class ApiMySqlConnection : public MySqlConnection {
 public:
  ApiMySqlConnection(std::shared_ptr<ApiLoader> loader, const SocketWaits& sockets)
      : loader_(std::move(loader)), conversation_(sockets) {}
  ApiMySqlConnection(const ApiMySqlConnection&) = delete;
  ApiMySqlConnection& operator=(const ApiMySqlConnection&) = delete;
  ~ApiMySqlConnection() override {
    // Closing sends the server a last packet: never wait for it here.
    conversation_.Stop();
    Disconnect();
  }

  void StartConversation(std::chrono::milliseconds limit) override { conversation_.Start(limit); }
  void Stop() override { conversation_.Stop(); }

  bool Connected() override {
    if (handle_ == nullptr) return false;
    // Right after connecting the link is known to be alive; a link that was
    // left open may have broken meanwhile (the server restarted, the network
    // dropped it), which only a round trip shows.  No automatic reconnect is
    // enabled, so a failed ping means the link is gone: close it, so that the
    // caller connects anew.
    if (fresh_) {
      fresh_ = false;
      return true;
    }
    MySqlConversation::Call call(conversation_);
    if (api_->ping(handle_.get()) != 0) {
      Disconnect();
      return false;
    }
    return true;
  }

  void Connect(const MySqlParams& params) override {
    Disconnect();
    MySqlConversation::Call call(conversation_);
    api_ = loader_->Get();
    MYSQL* mysql = api_->init(nullptr);
    if (mysql == nullptr) throw std::runtime_error("MySQL client: out of memory");
    Handle handle(mysql, Closer{api_});
    SetOptions(mysql, params);
    if (api_->real_connect(mysql, params.host.c_str(), params.user.c_str(), params.password.c_str(),
                           params.database.c_str(), params.port, nullptr, 0) == nullptr) {
      const std::string failure = call.Failure(api_->error(mysql));
      conversation_.LinkClosed();
      throw std::runtime_error(failure);
    }
    // The link is open: its socket is known from now until the close.
    conversation_.LinkOpened(api_->get_socket(mysql), true);
    handle_ = std::move(handle);
    fresh_ = true;
  }

  void Disconnect() override {
    fresh_ = false;
    if (handle_ == nullptr) return;
    MySqlConversation::Call call(conversation_, true);
    handle_.reset();
    conversation_.LinkClosed();
  }

  // The rows are read one at a time and dropped (mysql_use_result), so that
  // a result of any length holds one row in memory, never the whole set.
  std::size_t QueryRowCount(const std::string& sql) override {
    MYSQL* mysql = Live();
    MySqlConversation::Call call(conversation_);
    Run(call, mysql, sql);
    if (api_->field_count(mysql) == 0) return 0;  // a statement without a result set
    return ReadRows(call, mysql);
  }

  // The rows are read one at a time (mysql_use_result) and handed on as
  // texts of their exact lengths; a failure of `each` ends the reading, and
  // the result's rest is dropped with it.
  std::size_t QueryRows(const std::string& sql,
                        const std::function<void(const MySqlRow&)>& each) override {
    MYSQL* mysql = Live();
    MySqlConversation::Call call(conversation_);
    Run(call, mysql, sql);
    const unsigned columns = api_->field_count(mysql);
    if (columns == 0) return 0;
    const Result result(api_->use_result(mysql), ResultFreer{api_.get()});
    if (result == nullptr) throw std::runtime_error(call.Failure(api_->error(mysql)));
    std::size_t rows = 0;
    MySqlRow values(columns);
    while (MYSQL_ROW row = api_->fetch_row(result.get())) {
      const unsigned long* lengths = api_->fetch_lengths(result.get());
      for (unsigned i = 0; i < columns; ++i) {
        if (row[i] == nullptr) {
          values[i].reset();
        } else {
          values[i].emplace(row[i], lengths[i]);
        }
      }
      ++rows;
      each(values);
    }
    if (api_->error_number(mysql) != 0) throw std::runtime_error(call.Failure(api_->error(mysql)));
    return rows;
  }

  void Execute(const std::string& sql) override {
    MYSQL* mysql = Live();
    MySqlConversation::Call call(conversation_);
    Run(call, mysql, sql);
    // A statement that returns rows anyway: read and drop them, so that the
    // link is ready for the next statement.
    if (api_->field_count(mysql) != 0) (void)ReadRows(call, mysql);
  }

  std::string Escape(const std::string& text) override {
    MYSQL* mysql = Live();
    std::string out(text.size() * 2 + 1, '\0');
    const unsigned long n = api_->real_escape_string(mysql, out.data(), text.data(), text.size());
    if (n == static_cast<unsigned long>(-1)) throw std::runtime_error(api_->error(mysql));
    out.resize(n);
    return out;
  }

 private:
  // Closes a client handle with the library that opened it.
  struct Closer {
    std::shared_ptr<const MySqlApi> api;
    void operator()(MYSQL* mysql) const { api->close(mysql); }
  };
  using Handle = std::unique_ptr<MYSQL, Closer>;

  // Frees a result set with the library that made it.
  struct ResultFreer {
    const MySqlApi* api;
    void operator()(MYSQL_RES* result) const { api->free_result(result); }
  };
  using Result = std::unique_ptr<MYSQL_RES, ResultFreer>;

  // Reads the rows of the result under way one by one and counts them.
  std::size_t ReadRows(const MySqlConversation::Call& call, MYSQL* mysql) {
    const Result result(api_->use_result(mysql), ResultFreer{api_.get()});
    if (result == nullptr) throw std::runtime_error(call.Failure(api_->error(mysql)));
    std::size_t rows = 0;
    while (api_->fetch_row(result.get()) != nullptr) ++rows;
    // The end of the rows and a broken link both end the loop.
    if (api_->error_number(mysql) != 0) throw std::runtime_error(call.Failure(api_->error(mysql)));
    return rows;
  }

  // Sets one option; a library that does not take it makes the connect fail,
  // since connecting without it would be less safe than not connecting.
  void SetOption(MYSQL* mysql, mysql_option option, const void* value, const char* name) {
    if (api_->options(mysql, option, value) != 0) {
      throw std::runtime_error("The MySQL client library " + api_->library->file() +
                               " does not take the connection option " + name +
                               " (MariaDB Connector/C 3.3 or later is needed)");
    }
  }

  void SetOptions(MYSQL* mysql, const MySqlParams& params) {
    // Every option is set explicitly rather than left to the library's
    // defaults, which differ between client versions.
    const unsigned connect_timeout = static_cast<unsigned>(params.connect_timeout_s);
    const unsigned read_timeout = static_cast<unsigned>(params.read_timeout_s);
    const unsigned write_timeout = static_cast<unsigned>(params.write_timeout_s);
    const unsigned protocol = MYSQL_PROTOCOL_TCP;  // the given host and port, never a local socket
    const unsigned local_infile = 0;  // the server may not ask for files of this machine
    // MariaDB Connector/C reads this option as a size_t.
    const std::size_t max_packet = kMaxPacketBytes;
    SetOption(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout, "MYSQL_OPT_CONNECT_TIMEOUT");
    SetOption(mysql, MYSQL_OPT_READ_TIMEOUT, &read_timeout, "MYSQL_OPT_READ_TIMEOUT");
    SetOption(mysql, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout, "MYSQL_OPT_WRITE_TIMEOUT");
    SetOption(mysql, MYSQL_OPT_PROTOCOL, &protocol, "MYSQL_OPT_PROTOCOL");
    SetOption(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile, "MYSQL_OPT_LOCAL_INFILE");
    SetOption(mysql, MYSQL_SET_CHARSET_NAME, kCharacterSet, "MYSQL_SET_CHARSET_NAME");
    SetOption(mysql, MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet, "MYSQL_OPT_MAX_ALLOWED_PACKET");
    SetOption(mysql, MARIADB_OPT_RESTRICTED_AUTH, kMySqlLoginMethods,
              "MARIADB_OPT_RESTRICTED_AUTH");
    // Every wait of the library on its socket goes through the conversation,
    // which bounds the whole conversation and ends it at a stop.  (The
    // Windows build of the library waits inside its blocking reads instead:
    // there the conversation shuts the link's socket down when a call
    // outlives the budget or the service stops, see SocketCutter.)
    SetOption(mysql, MARIADB_OPT_IO_WAIT, reinterpret_cast<const void*>(&MySqlConversation::IoWait),
              "MARIADB_OPT_IO_WAIT");
    // No compression (MYSQL_OPT_COMPRESS is never set).  TLS only when asked
    // for, and then with the server's certificate and name verified.
    const my_bool tls = params.tls ? 1 : 0;
    SetOption(mysql, MYSQL_OPT_SSL_ENFORCE, &tls, "MYSQL_OPT_SSL_ENFORCE");
    if (params.tls) {
      SetOption(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &tls, "MYSQL_OPT_SSL_VERIFY_SERVER_CERT");
      if (!params.tls_ca.empty()) {
        SetOption(mysql, MYSQL_OPT_SSL_CA, params.tls_ca.c_str(), "MYSQL_OPT_SSL_CA");
      }
    }
  }

  MYSQL* Live() {
    if (handle_ == nullptr) throw std::runtime_error("Not connected to the central database");
    fresh_ = false;
    return handle_.get();
  }

  void Run(const MySqlConversation::Call& call, MYSQL* mysql, const std::string& sql) {
    if (api_->real_query(mysql, sql.data(), sql.size()) != 0) {
      throw std::runtime_error(call.Failure(api_->error(mysql)));
    }
  }

  std::shared_ptr<ApiLoader> loader_;
  std::shared_ptr<const MySqlApi> api_;
  MySqlConversation conversation_;
  Handle handle_;
  bool fresh_ = false;
};

class ApiMySqlClient : public MySqlClient {
 public:
  ApiMySqlClient(std::vector<std::string> libraries, LibraryLoader load, const SocketWaits& sockets)
      : loader_(std::make_shared<ApiLoader>(std::move(libraries), std::move(load))),
        sockets_(sockets) {}
  std::unique_ptr<MySqlConnection> NewConnection() override {
    return std::make_unique<ApiMySqlConnection>(loader_, sockets_);
  }

 private:
  std::shared_ptr<ApiLoader> loader_;
  const SocketWaits& sockets_;
};

}  // namespace

std::unique_ptr<MySqlClient> MakeApiMySqlClient(std::vector<std::string> libraries,
                                                LibraryLoader load, const SocketWaits& sockets) {
  return std::make_unique<ApiMySqlClient>(std::move(libraries), std::move(load), sockets);
}

}  // namespace cvb
