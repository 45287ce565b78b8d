#include "supervision/mysql_client_posix.h"

#include <mutex>
#include <stdexcept>

#include "supervision/mysql_api_posix.h"
#include "supervision/system_clients.h"

namespace cvb {

namespace {

// MySQL 8's client numbers its options differently from MariaDB's header from
// MYSQL_OPT_USE_RESULT on; these are its values for switching TLS off.
constexpr int kMySql8OptSslMode = 35;
constexpr unsigned kMySql8SslModeDisabled = 1;

// Loads the client library once per client; a failure is not remembered.
class ApiLoader {
 public:
  explicit ApiLoader(std::vector<std::string> libraries) : libraries_(std::move(libraries)) {}
  std::shared_ptr<const MySqlApi> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!api_) api_ = LoadMySqlApi(libraries_);
    return api_;
  }

 private:
  std::vector<std::string> libraries_;
  std::mutex mutex_;
  std::shared_ptr<const MySqlApi> api_;
};

class PosixMySqlConnection : public MySqlConnection {
 public:
  explicit PosixMySqlConnection(std::shared_ptr<ApiLoader> loader) : loader_(std::move(loader)) {}
  PosixMySqlConnection(const PosixMySqlConnection&) = delete;
  PosixMySqlConnection& operator=(const PosixMySqlConnection&) = delete;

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
    if (api_->ping(handle_.get()) != 0) {
      Disconnect();
      return false;
    }
    return true;
  }

  void Connect(const MySqlParams& params) override {
    Disconnect();
    api_ = loader_->Get();
    MYSQL* mysql = api_->init(nullptr);
    if (mysql == nullptr) throw std::runtime_error("MySQL client: out of memory");
    Handle handle(mysql, Closer{api_});
    SetOptions(mysql, params);
    if (api_->real_connect(mysql, params.host.c_str(), params.user.c_str(), params.password.c_str(),
                           params.database.c_str(), params.port, nullptr, 0) == nullptr) {
      throw std::runtime_error(api_->error(mysql));
    }
    handle_ = std::move(handle);
    fresh_ = true;
  }

  void Disconnect() override {
    fresh_ = false;
    handle_.reset();
  }

  std::size_t QueryRowCount(const std::string& sql) override {
    MYSQL* mysql = Live();
    Run(mysql, sql);
    MYSQL_RES* result = api_->store_result(mysql);
    if (result == nullptr) {
      if (api_->field_count(mysql) != 0) throw std::runtime_error(api_->error(mysql));
      return 0;  // a statement without a result set
    }
    const std::size_t rows = static_cast<std::size_t>(api_->num_rows(result));
    api_->free_result(result);
    return rows;
  }

  void Execute(const std::string& sql) override {
    MYSQL* mysql = Live();
    Run(mysql, sql);
    // A statement that returns rows anyway: read and drop them, so that the
    // link is ready for the next statement.
    if (api_->field_count(mysql) != 0) {
      MYSQL_RES* result = api_->store_result(mysql);
      if (result == nullptr) throw std::runtime_error(api_->error(mysql));
      api_->free_result(result);
    }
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

  void SetOptions(MYSQL* mysql, const MySqlParams& params) {
    // Every option is set explicitly rather than left to the library's
    // defaults, which differ between client versions.
    const unsigned timeout = static_cast<unsigned>(params.connect_timeout_s);
    const unsigned protocol = MYSQL_PROTOCOL_TCP;  // the given host and port, never a local socket
    const unsigned local_infile = 0;  // the server may not ask for files of this machine
    bool failed = api_->options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) != 0 ||
                  api_->options(mysql, MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
                  api_->options(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile) != 0;
    // No compression (MYSQL_OPT_COMPRESS is never set) and no encryption.
    if (api_->family == MySqlApi::Family::kMariaDb) {
      const my_bool no = 0;
      failed = failed || api_->options(mysql, MYSQL_OPT_SSL_ENFORCE, &no) != 0;
    } else {
      failed = failed || api_->options(mysql, static_cast<mysql_option>(kMySql8OptSslMode),
                                       &kMySql8SslModeDisabled) != 0;
    }
    if (failed) {
      throw std::runtime_error(api_->library +
                               ": a connection option was refused: " + api_->error(mysql));
    }
  }

  MYSQL* Live() {
    if (handle_ == nullptr) throw std::runtime_error("Not connected to the central database");
    fresh_ = false;
    return handle_.get();
  }

  void Run(MYSQL* mysql, const std::string& sql) {
    if (api_->real_query(mysql, sql.data(), sql.size()) != 0) {
      throw std::runtime_error(api_->error(mysql));
    }
  }

  std::shared_ptr<ApiLoader> loader_;
  std::shared_ptr<const MySqlApi> api_;
  Handle handle_;
  bool fresh_ = false;
};

class PosixMySqlClient : public MySqlClient {
 public:
  explicit PosixMySqlClient(std::vector<std::string> libraries)
      : loader_(std::make_shared<ApiLoader>(std::move(libraries))) {}
  std::unique_ptr<MySqlConnection> NewConnection() override {
    return std::make_unique<PosixMySqlConnection>(loader_);
  }

 private:
  std::shared_ptr<ApiLoader> loader_;
};

}  // namespace

std::unique_ptr<MySqlClient> MakeMySqlClient(std::vector<std::string> libraries) {
  return std::make_unique<PosixMySqlClient>(std::move(libraries));
}

std::unique_ptr<MySqlClient> MakeSystemMySqlClient() {
  return MakeMySqlClient(kMySqlClientLibraries);
}

}  // namespace cvb
