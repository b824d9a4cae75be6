/*
 * Starts a private mariadbd for a test and takes it down again. start() finds the program, gives
 * it a fresh folder and a port that was just free, forks it and tries to log in until that works.
 * The object then owns the process and the folder, and its destructor ends the one before deleting
 * the other. Logins, both for the readiness check and for admin(), go through the same short-lived
 * connections.
 */
#include "support/own_mariadb.hpp"

#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// PATH is searched first, then the usual system folders, as sbin is often not in an ordinary
// user's PATH.
std::optional<std::string> find_mariadbd() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  }
  for (const char* d : {"/usr/sbin", "/usr/local/sbin", "/usr/bin"}) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    const auto p = std::filesystem::path(d) / "mariadbd";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Binding to port 0 makes the kernel pick one. It is free again after the close, so another
// process may take it before the server does; start() retries for that. A failed bind gives 0.
unsigned free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Starts the server; the child dies with the test process, frozen or not.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Built before the fork, like argv: allocating memory in the child could hang on a lock that
  // another thread held at that moment.
  const std::string log_path = log.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, its death signal would never come. The child then
  // has a new parent, which this comparison notices.
  if (::getppid() != parent) ::_exit(126);
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ::execv(exe.c_str(), argv.data());
  ::_exit(127);
}

// The caller closes the connection; nullptr means no login. The limits, in seconds, keep a call
// from hanging on a server that accepts but does not reply.
MYSQL* connect(unsigned port) {
  MYSQL* m = mysql_init(nullptr);
  unsigned timeout = 5;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  if (!mysql_real_connect(m, "127.0.0.1", "test", "", nullptr, port, nullptr, 0)) {
    mysql_close(m);
    return nullptr;
  }
  return m;
}

// Does not block, and reaps the child when it has ended. A later call then gets ECHILD, which also
// counts as exited.
bool exited(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

// Makes up to three attempts, each with its own folder and port. A failed fork gives up at once.
std::unique_ptr<OwnMariaDb> OwnMariaDb::start() {
  const auto exe = find_mariadbd();
  if (!exe) return nullptr;
  static std::atomic<int> counter{0};
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<OwnMariaDb> db(new OwnMariaDb);
    db->dir_ = std::filesystem::temp_directory_path() /
               ("ocpp_own_mariadb_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // An earlier process with the same pid may have left a folder of this name.
    std::filesystem::remove_all(db->dir_);
    std::filesystem::create_directories(db->dir_ / "data");
    db->port_ = free_port();
    // An empty data folder serves: without grant tables there are no accounts to set up.
    std::vector<std::string> args{"--no-defaults",
                                  "--datadir=" + (db->dir_ / "data").string(),
                                  "--tmpdir=" + db->dir_.string(),
                                  "--socket=" + (db->dir_ / "mariadb.sock").string(),
                                  "--pid-file=" + (db->dir_ / "mariadb.pid").string(),
                                  "--bind-address=127.0.0.1",
                                  "--port=" + std::to_string(db->port_),
                                  "--skip-grant-tables",
                                  "--innodb-buffer-pool-size=16M",
                                  "--innodb-log-file-size=8M"};
    // mariadbd refuses to run as root unless told so explicitly.
    if (::geteuid() == 0) args.emplace_back("--user=root");
    db->pid_ = spawn(*exe, args, db->dir_ / "mariadb.log");
    if (db->pid_ < 0) return nullptr;
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Also stops when the child is gone, so a port conflict costs no full minute.
    while (std::chrono::steady_clock::now() < until && !exited(db->pid_)) {
      if (MYSQL* m = connect(db->port_)) {
        mysql_close(m);
        return db;
      }
      std::this_thread::sleep_for(100ms);
    }
    // Not up in time, or gone (the port was taken meanwhile): the destructor cleans up.
  }
  return nullptr;
}

// SIGCONT comes first because a stopped process does not act on SIGTERM until it is resumed. After
// 20 s without an exit SIGKILL follows, and the folder goes last, when the server no longer writes
// to it.
OwnMariaDb::~OwnMariaDb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool gone = false;
    while (!(gone = exited(pid_)) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string OwnMariaDb::url(const std::string& db) const {
  return "mariadb://test@127.0.0.1:" + std::to_string(port_) + "/" + db;
}

bool OwnMariaDb::admin(const std::string& sql) const {
  MYSQL* m = connect(port_);
  if (!m) return false;
  const bool ok = mysql_query(m, sql.c_str()) == 0;
  mysql_close(m);
  return ok;
}

// SIGSTOP cannot be caught or ignored. The kernel still completes TCP connections for the stopped
// server, so clients wait instead of being refused. Only the pid is kept, so a Freeze must not
// outlive its OwnMariaDb.
OwnMariaDb::Freeze::Freeze(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
// Stops are not counted: with two Freezes alive, the first to end resumes the server.
OwnMariaDb::Freeze::~Freeze() { ::kill(pid_, SIGCONT); }

}  // namespace testing_support
