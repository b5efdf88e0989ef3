/*
 * Builds the Chroma clients of a store and the collection handles they share. ChromaClient::create
 * checks the kind, the settings, and the needed arguments. For HTTP it points a REST client at
 * host:port. For MEMORY and PERSISTENT it starts a PrivateChromaServer and polls its heartbeat
 * until it answers, then hands the server and the REST client to the client. The server's waiter
 * thread forks and execs the executable, reaps the child, then sets exited_ under a mutex, which
 * stop() and the start loop read. ChromaClient::collection keeps one weak handle per name, so
 * concurrent callers share a ChromaCollection whose fields are guarded by its own mutex.
 */
#include "tavlo_datastore/data_store/chroma/client_internal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

// The process environment, copied in run() to build the child's environment.
extern char** environ;

namespace tavlo_datastore::data_store::chroma {

namespace json = boost::json;
namespace fs = std::filesystem;

// ---- the private server ----------------------------------------------------------------

// One `chroma run` child process. A dedicated thread forks it and then waits for it,
// so the parent-death signal the child asks for (which follows the forking thread)
// fires exactly when this process goes away.
class PrivateChromaServer {
 public:
  // Starts the server on `data_dir` (created by the server when missing). `scratch`
  // is a private directory for the log (and the data of a MEMORY client), removed
  // when the server has stopped.
  PrivateChromaServer(std::string executable, fs::path data_dir, fs::path scratch) : scratch_(std::move(scratch)) {
    // The log lives inside scratch_, so the remove_all in stop() deletes it together with the rest
    // of the directory.
    log_path_ = scratch_ / "chroma.log";
    // The port is picked before the server starts and is passed to it on the command line; see
    // free_port for why it can still be taken.
    port_ = free_port();
    std::vector<std::string> argv = {executable, "run", "--path", data_dir.string(), "--host", "127.0.0.1",
                                     "--port", std::to_string(port_)};
    // The promise carries the child's pid from the waiter thread; pid.get() below blocks until
    // fork has returned there.
    std::promise<pid_t> started;
    std::future<pid_t> pid = started.get_future();
    // argv is moved into the thread, but executable is copied because the error message below
    // still needs it.
    waiter_ = std::thread([this, executable, argv = std::move(argv), &started]() mutable {
      run(executable, std::move(argv), started);
    });
    pid_ = pid.get();
    // On a failed fork the waiter returns right after set_value, so the join is immediate. It is
    // required because the destructor does not run when a constructor throws, and a joinable
    // std::thread being destroyed calls std::terminate.
    if (pid_ < 0) {
      waiter_.join();
      throw DatastoreRuntimeError("Failed to start the private ChromaDB server (" + executable +
                                  "): fork failed. Check the datastore state and connection, then retry.");
    }
  }

  // After a stop() that has run, waiter_ is no longer joinable, so this call does nothing.
  ~PrivateChromaServer() { stop(); }
  PrivateChromaServer(const PrivateChromaServer&) = delete;
  PrivateChromaServer& operator=(const PrivateChromaServer&) = delete;

  int port() const noexcept { return port_; }

  bool exited() const {
    std::lock_guard lock(mutex_);
    return exited_;
  }

  // The end of the server's log, for error messages.
  std::string log_tail() const {
    // A missing or unreadable log gives an empty string rather than an error.
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    // Keeps the last 2000 characters: a 5000-byte log yields bytes 3000 to 4999.
    if (all.size() > 2000) all = all.substr(all.size() - 2000);
    return all;
  }

  void stop() {
    // An already joined waiter means the server was stopped before, so a second call returns at
    // once.
    if (!waiter_.joinable()) return;
    {
      // Signals go to the server's process group only while it has not been reaped.
      std::unique_lock lock(mutex_);
      // A reaped pid may already belong to another process group, which is why the signal is
      // skipped after exit. SIGINT asks the server for an orderly shutdown first.
      if (!exited_) signal_group(SIGINT);
      // wait_for releases the lock while waiting, so run() can set exited_. It returns false only
      // if 10 s pass without exit, and SIGKILL then ends the group so the waiter's waitpid
      // returns.
      if (!exited_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return exited_; })) signal_group(SIGKILL);
    }
    waiter_.join();
    std::error_code ignored;
    // Removes the log and, for MEMORY, the data. Errors are ignored so stopping never throws here.
    fs::remove_all(scratch_, ignored);
  }

 private:
  static int free_port() {
    // SOCK_CLOEXEC keeps this probe socket out of any child that is exec'd while it is open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw DatastoreRuntimeError("Failed to find a free port for the private ChromaDB server.");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays zero from the value-initialization, so bind lets the kernel pick a free
    // loopback port, which getsockname reads back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    if (port < 0) throw DatastoreRuntimeError("Failed to find a free port for the private ChromaDB server.");
    return port;
  }

  void signal_group(int signal) const {
    // A negative pid signals the whole process group made by setpgid, including processes the
    // server spawned. The pid_ > 0 guard keeps the -1 of an unknown pid from becoming kill(1,
    // ...).
    if (pid_ > 0) ::kill(-pid_, signal);
  }

  // On the waiter thread: fork, exec, then wait for the child to end.
  void run(const std::string& executable, std::vector<std::string> argv, std::promise<pid_t>& started) {
    // Everything the child needs is made before the fork: only async-signal-safe calls
    // run between fork and exec.
    std::vector<char*> args;
    // args points into argv's strings, which live in this frame until execve, so the pointers stay
    // valid in the child.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      // 21 is the length of the "ANONYMIZED_TELEMETRY=" prefix. Any inherited value, such as
      // "ANONYMIZED_TELEMETRY=True", is dropped and replaced by the False entry appended next.
      if (std::strncmp(*e, "ANONYMIZED_TELEMETRY=", 21) != 0) env_text.emplace_back(*e);
    }
    env_text.emplace_back("ANONYMIZED_TELEMETRY=False");
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string log = log_path_.string();
    // Recorded before fork so the child can tell whether its original parent is still there.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If this process died between fork and prctl, the death signal would never be sent. The
      // child then has another parent and exits instead of running unowned.
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      // stdin reads /dev/null; stdout and stderr go to a log truncated at each start with mode
      // 0600. A failed open leaves the inherited descriptor in place.
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in >= 0) ::dup2(in, STDIN_FILENO);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::execve(executable.c_str(), args.data(), env.data());
      ::_exit(127);
    }
    if (pid > 0) ::setpgid(pid, pid);  // also from here: the group exists before any signal
    // Set only after setpgid, so the constructor learns the pid once the process group exists.
    started.set_value(pid);
    // After a failed fork there is no child to wait for; the constructor joins this thread and
    // throws.
    if (pid < 0) return;
    int status = 0;
    // Retries only when interrupted by a signal. Any other waitpid error also ends the loop, and
    // the server is then treated as exited.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // exited_ changes only under mutex_, and the notify wakes a stop() waiting for the exit.
    std::lock_guard lock(mutex_);
    exited_ = true;
    exited_changed_.notify_all();
  }

  fs::path scratch_;
  fs::path log_path_;
  int port_ = 0;
  // Stays -1 until the fork result is known; signal_group ignores values below 1.
  pid_t pid_ = -1;
  std::thread waiter_;
  mutable std::mutex mutex_;
  std::condition_variable exited_changed_;
  bool exited_ = false;
};

namespace {

constexpr std::string_view EXECUTABLE = "chroma";
constexpr std::string_view TOKEN_PROVIDER = "chromadb.auth.token_authn.TokenAuthClientProvider";
// The limit applies per attempt: each new port gets up to 120 s to answer its first heartbeat.
constexpr auto START_TIMEOUT = std::chrono::seconds(120);

// The `chroma` executable on the PATH, or nullopt.
std::optional<std::string> find_executable() {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to this fixed list of directories.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty PATH element means the current directory. For example, "/a::/b" checks /a/chroma,
    // ./chroma, then /b/chroma, and the first match wins.
    const fs::path candidate = fs::path(dir.empty() ? std::string_view(".") : dir) / EXECUTABLE;
    struct stat info {};
    // Only a regular file this process may execute counts, so a directory named chroma is skipped.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// A new private directory under the system's temporary directory.
fs::path make_scratch() {
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700, and pattern
  // then holds the real path.
  std::string pattern = (fs::temp_directory_path() / "tavlo-chroma-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw DatastoreRuntimeError("Failed to create a temporary directory for the private ChromaDB server: " +
                                std::string(std::strerror(errno)) + ". Check the datastore state, then retry.");
  }
  return fs::path(pattern);
}

// On success, rest is set to a client whose heartbeat answered and the running server is returned.
// On any throw, rest is left untouched.
std::unique_ptr<PrivateChromaServer> start_private_server(const std::optional<fs::path>& persist_directory,
                                                          std::unique_ptr<net::ChromaRestClient>& rest,
                                                          const net::ChromaRestOptions& base) {
  const std::optional<std::string> executable = find_executable();
  if (!executable) {
    throw DatastoreRuntimeError(
        "The `chroma` executable (PyPI package chromadb) is not on the PATH. The MEMORY and PERSISTENT client kinds "
        "run it as a private ChromaDB server: install chromadb (pip install chromadb) where the PATH finds it, or use "
        "the HTTP client kind.");
  }
  std::string failure;
  // A port found free can be taken before the server binds it: a few attempts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt gets a fresh scratch directory. A failed attempt's server is destroyed at the
    // end of the iteration, which stops it and deletes that directory.
    const fs::path scratch = make_scratch();
    // PERSISTENT reuses the caller's directory on every attempt, while MEMORY keeps its data
    // inside the scratch directory.
    const fs::path data = persist_directory ? *persist_directory : scratch / "data";
    auto server = std::make_unique<PrivateChromaServer>(*executable, data, scratch);
    net::ChromaRestOptions options = base;
    options.base_url = "http://127.0.0.1:" + std::to_string(server->port());
    auto client = std::make_unique<net::ChromaRestClient>(std::move(options));
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    // Polling stops early when the child has exited, for example because another process bound the
    // port first.
    while (!server->exited() && std::chrono::steady_clock::now() < deadline) {
      try {
        // OSError and DatastoreRuntimeError mean "not ready yet" and lead to another try after 100
        // ms; any other exception propagates.
        client->heartbeat_blocking(std::chrono::seconds(2));
        rest = std::move(client);
        return server;
      } catch (const tavlo_core::OSError&) {
      } catch (const DatastoreRuntimeError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The failure text is either the log tail of a dead server or, for a silent one, "no answer
    // within 120 s".
    failure = server->exited() ? server->log_tail() : "no answer within " + std::to_string(START_TIMEOUT.count()) + " s";
    // Only a server that exited leads to another attempt, for at most 3 attempts in all.
    if (!server->exited()) break;  // a hung server: another port changes nothing
  }
  throw DatastoreRuntimeError("The private ChromaDB server (" + *executable +
                              " run) did not start: " + failure +
                              " Check the datastore state and connection, then retry.");
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The REST options of the settings: TLS, token authentication; telemetry ignored.
struct Settings {
  bool ssl = false;
  std::optional<std::string> ca_file{};
  net::HttpHeaders auth_headers{};
};

// Without settings the result is plain http, the default certificate check, and no auth headers.
Settings read_settings(const std::optional<json::object>& client_settings) {
  Settings out;
  if (!client_settings) return out;
  std::optional<std::string> provider, credentials;
  std::string transport = "Authorization";
  // A JSON null leaves the value unset, and any non-string value is refused.
  auto text_of = [](std::string_view name, const json::value& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) {
      throw DatastoreValueError("The ChromaDB setting '" + std::string(name) + "' must be a text. Correct the value and "
                                "retry.");
    }
    return std::string(v.get_string());
  };
  for (const auto& [key, value] : *client_settings) {
    // Accepted but unused here; the private server's environment sets ANONYMIZED_TELEMETRY=False
    // regardless.
    if (key == "anonymized_telemetry") continue;
    if (key == "chroma_server_ssl_enabled") {
      out.ssl = internal::py_truthy(value);
    } else if (key == "chroma_server_ssl_verify") {
      // A string is taken as the CA bundle path. Null or a truthy value keeps default
      // verification, and only a falsy value is refused.
      if (value.is_string()) {
        out.ca_file = std::string(value.get_string());
      } else if (!value.is_null() && !internal::py_truthy(value)) {
        throw DatastoreValueError("The ChromaDB setting 'chroma_server_ssl_verify' cannot switch certificate checks off: "
                                  "the connection is always verified. Give true or the path of the certificate bundle "
                                  "to trust. Correct the value and retry.");
      }
    } else if (key == "chroma_client_auth_provider") {
      provider = text_of(key, value);
    } else if (key == "chroma_client_auth_credentials") {
      credentials = text_of(key, value);
    } else if (key == "chroma_auth_token_transport_header") {
      // A null transport falls back to "Authorization".
      transport = text_of(key, value).value_or("Authorization");
    } else {
      throw DatastoreValueError("Unsupported ChromaDB setting '" + std::string(key) +
                                "'. Supported: anonymized_telemetry, chroma_auth_token_transport_header, "
                                "chroma_client_auth_credentials, chroma_client_auth_provider, "
                                "chroma_server_ssl_enabled, chroma_server_ssl_verify. Use a datastore or option that "
                                "supports it.");
    }
  }
  // Only TOKEN_PROVIDER is accepted; any other provider text throws here.
  if (provider && *provider != TOKEN_PROVIDER) {
    throw DatastoreValueError("Unsupported ChromaDB auth provider " + internal::py_repr(*provider) + ". Supported: " +
                              std::string(TOKEN_PROVIDER) + ". Use a datastore or option that supports it.");
  }
  // Credentials given without a provider are accepted but add no header.
  if (provider && !credentials) {
    throw DatastoreValueError("The ChromaDB token provider needs 'chroma_client_auth_credentials'. Provide the missing "
                              "value and retry.");
  }
  if (provider) {
    if (transport == "Authorization") {
      // Example: credentials "abc" give "Authorization: Bearer abc", while the X-Chroma-Token
      // transport sends "abc" as is.
      out.auth_headers.emplace_back("Authorization", "Bearer " + *credentials);
    } else if (transport == "X-Chroma-Token") {
      out.auth_headers.emplace_back("X-Chroma-Token", *credentials);
    } else {
      throw DatastoreValueError("Unsupported ChromaDB token header " + internal::py_repr(transport) +
                                ". Supported: Authorization, X-Chroma-Token. Use a datastore or option that supports "
                                "it.");
    }
  }
  return out;
}

}  // namespace

ChromaClient::ChromaClient(ChromaClientType type, std::unique_ptr<PrivateChromaServer> server,
                           std::unique_ptr<net::ChromaRestClient> rest)
    : type_(type), server_(std::move(server)), rest_(std::move(rest)) {}

// The REST client goes first; then the server's destructor runs stop(), which can wait up to 10 s
// and deletes the scratch directory.
ChromaClient::~ChromaClient() {
  rest_.reset();
  server_.reset();
}

std::shared_ptr<ChromaClient> ChromaClient::over(net::ChromaRestOptions options) {
  auto rest = std::make_unique<net::ChromaRestClient>(std::move(options));
  // new is used because the constructor is private and so cannot be reached by std::make_shared.
  return std::shared_ptr<ChromaClient>(new ChromaClient(ChromaClientType::HTTP, nullptr, std::move(rest)));
}

std::shared_ptr<ChromaClient> ChromaClient::create(const ChromaDataStoreArgs& args) {
  const std::optional<ChromaClientType> type = args.client_type.type();
  if (!type) {
    throw DatastoreValueError("Unknown client type: " + args.client_type.text() + ". Check the name or id and retry.");
  }
  // Settings are read for every kind before the kind-specific checks, so a refused setting fails
  // even for MEMORY.
  const Settings settings = read_settings(args.client_settings);
  if (*type == ChromaClientType::PERSISTENT && !non_empty(args.persist_directory)) {
    throw DatastoreValueError("The `persist_directory` param is required for `PERSISTENT` client type. Provide the "
                              "missing value and retry.");
  }
  // A port of 0 counts as missing.
  if (*type == ChromaClientType::HTTP && (!non_empty(args.host) || !args.port || *args.port == 0)) {
    throw DatastoreValueError("The `host` and `port` params are required for `HTTP` client type. Provide the missing "
                              "value and retry.");
  }
  net::ChromaRestOptions options;
  // The private server's client is built from default options, so the settings' TLS and auth
  // headers and args.headers are not applied to it.
  if (*type != ChromaClientType::HTTP) {
    std::unique_ptr<net::ChromaRestClient> rest;
    std::optional<fs::path> directory;
    if (*type == ChromaClientType::PERSISTENT) directory = fs::path(*args.persist_directory);
    auto server = start_private_server(directory, rest, options);
    return std::shared_ptr<ChromaClient>(new ChromaClient(*type, std::move(server), std::move(rest)));
  }
  std::string host = *args.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";  // an IPv6 address
  options.base_url = (settings.ssl ? "https://" : "http://") + host + ":" + std::to_string(*args.port);
  if (args.headers) options.headers = *args.headers;
  // Auth headers are appended after the caller's headers.
  for (const auto& header : settings.auth_headers) options.headers.push_back(header);
  options.ca_file = settings.ca_file;
  return over(std::move(options));
}

// ---- collections ----

std::shared_ptr<ChromaCollection> ChromaClient::collection(const std::string& name) {
  // The request runs before the lock, so a slow server does not hold collections_mutex_. Two
  // callers racing on a new name both send it, then share one handle.
  net::ChromaCollectionRef ref = rest_->get_or_create_collection_blocking(name);
  std::lock_guard lock(collections_mutex_);
  // operator[] inserts an empty weak slot for a new name. Expired slots stay in the map and are
  // reused on the next call.
  std::weak_ptr<ChromaCollection>& slot = collections_[name];
  if (std::shared_ptr<ChromaCollection> known = slot.lock()) {
    // The existing shared handle takes the fresh id, so every holder sees it.
    known->refresh(ref);
    return known;
  }
  auto made = std::make_shared<ChromaCollection>(name, std::move(ref));
  slot = made;
  return made;
}

ChromaCollection::ChromaCollection(std::string name, net::ChromaCollectionRef ref)
    : name_(std::move(name)), id_(std::move(ref.id)), dimension_(ref.dimension) {}

std::string ChromaCollection::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

void ChromaCollection::refresh(const net::ChromaCollectionRef& ref) {
  std::lock_guard lock(mutex_);
  id_ = ref.id;
  // A dimension already known is kept when the answer carries none.
  if (ref.dimension) dimension_ = ref.dimension;
}

std::optional<std::int64_t> ChromaCollection::dimension() const {
  std::lock_guard lock(mutex_);
  return dimension_;
}

void ChromaCollection::remember_dimension(std::int64_t dimension) {
  std::lock_guard lock(mutex_);
  // Overwrites any earlier value, including one the server gave.
  dimension_ = dimension;
}

std::shared_ptr<tavlo_inference::BaseEMInvoker> ChromaCollection::embedder() const {
  std::lock_guard lock(mutex_);
  return embedder_.lock();
}

void ChromaCollection::remember_embedder(const std::shared_ptr<tavlo_inference::BaseEMInvoker>& invoker) {
  // A null invoker is ignored, so an earlier embedder stays remembered.
  if (!invoker) return;
  std::lock_guard lock(mutex_);
  // Held weakly: the handle does not keep the invoker alive, and embedder() turns null once it
  // dies.
  embedder_ = invoker;
}

}  // namespace tavlo_datastore::data_store::chroma
