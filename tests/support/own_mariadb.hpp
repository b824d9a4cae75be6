#pragma once
// A small MariaDB server of the test's own: a throwaway data folder, a free loopback port and no
// accounts (any user name gets in). A test may freeze it (SIGSTOP) without stalling the tests that
// share the run's server; the server is always resumed, and it dies with the test process.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

class OwnMariaDb {
 public:
  // Nullptr when no server could be started (mariadbd missing, or not ready in time).
  static std::unique_ptr<OwnMariaDb> start();
  ~OwnMariaDb();  // resumes and stops the server, removes its folder
  OwnMariaDb(const OwnMariaDb&) = delete;
  OwnMariaDb& operator=(const OwnMariaDb&) = delete;

  unsigned port() const { return port_; }
  // "mariadb://test@127.0.0.1:<port>/<db>".
  std::string url(const std::string& db) const;
  // Runs one administrative statement; false when it failed.
  bool admin(const std::string& sql) const;

  // The server is frozen while this lives.
  class Freeze {
   public:
    explicit Freeze(pid_t pid);
    ~Freeze();
    Freeze(const Freeze&) = delete;
    Freeze& operator=(const Freeze&) = delete;

   private:
    pid_t pid_;
  };
  std::unique_ptr<Freeze> freeze() const { return std::make_unique<Freeze>(pid_); }

 private:
  OwnMariaDb() = default;
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace testing_support
