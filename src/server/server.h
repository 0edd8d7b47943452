#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/process_runner.h"
#include "server/system_env.h"
#include "util/translate.h"

namespace qv {

// Where the local server lives and how its launch script is run. A changed
// "config.json" or a replaced script takes effect at the next call: the
// configuration file is read again whenever it is not the file read last
// time (another file, size, inode or modification time).
class Server {
 public:
  static constexpr std::int64_t kDefaultPort = 7777;
  // A larger "config.json" counts as unreadable.
  static constexpr std::size_t kMaxConfigBytes = 256 * 1024;

  Server(const Bundle& bundle, const SystemEnv& env, ProcessRunner& runner)
      : bundle_(bundle), env_(env), runner_(runner) {}

  // Full path of "launch.sh" in the bundle's resources, or the empty text.
  std::string launcher() const;
  std::string configDir() const;
  std::int64_t port() const;
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base() const;
  // Whether an address points at the server: host "127.0.0.1" or "localhost"
  // with an explicit port equal to port(), whatever the scheme or path.
  bool isOurs(const std::string& address) const;

  // Who listens on 127.0.0.1 at port(), as the kernel says.
  // The port alone does not make a server ours: on a machine with several
  // users, another user's program may hold it. Nothing of the server is
  // loaded, and no secret is handed to its page, unless it is `us`.
  struct PortHolder {
    enum Kind { us, nobody, anotherUser, unknown } kind = unknown;
    std::uint32_t uid = 0;  // the other user, for anotherUser
  };
  PortHolder portHolder() const;
  // Whether a page of the server may be loaded: it is ours, or nothing
  // listens (the load fails and is retried as any failed load).
  static bool mayLoad(const PortHolder& holder) {
    return holder.kind == PortHolder::us || holder.kind == PortHolder::nobody;
  }
  // The alert's title and text for a port that is not ours.
  static constexpr const char* kNotOursTitle = N_("The vault's port belongs to another user");
  std::string notOursText(const PortHolder& holder) const;
  // The kernel's tables list about 150 bytes per socket.
  static constexpr std::size_t kMaxSocketTableBytes = 64 * 1024 * 1024;

  // Runs "/bin/sh <launcher> <args...>"; reports exit status 0 on the main loop.
  void run(const std::vector<std::string>& args, std::function<void(bool)> done);
  // run({"--no-open"}): makes sure the server is running. While a launch
  // started ahead is still running, the first launch joins it instead of
  // running the script a second time.
  void launch(std::function<void(bool)> done);
  // Starts the launch script now, so that it runs while the program builds
  // its window; the first launch() then waits for this run. A run that has
  // ended by then is not reused: the server may have stopped since.
  void launchAhead();
  // The same for a run of `script` with "--no-open" that the program's
  // executable started before the rest of the program was loaded: taken
  // over in place of a new run. A run of another script (the bundle's
  // resources were found elsewhere) is only watched to its end, and the
  // launcher() is started as above.
  struct StartedAhead {
    ProcessRunner::Started program;
    std::string script;
  };
  void launchAhead(const StartedAhead& started);

  // The port that a "config.json" text names, with every fallback to 7777.
  static std::int64_t portFromConfig(const std::optional<std::string>& text);

 private:
  std::string expandTilde(const std::string& path) const;
  // The owners of the listeners that a connection to 127.0.0.1:port may
  // reach, asked of the kernel or read from its tables; none when neither works.
  std::optional<std::vector<std::uint32_t>> listenersByDiag(std::uint16_t port) const;
  std::optional<std::vector<std::uint32_t>> listenersByTable(std::uint16_t port) const;

  // The launch started ahead, until the first launch() takes it or it ends.
  struct Ahead {
    bool ended = false;
    std::function<void(bool)> joined;
  };
  std::shared_ptr<Ahead> ahead_;
  // Makes the launch ahead that the first launch() joins; returns its end.
  std::function<void(bool)> startAhead();

  // The port of the configuration file that was read last; guarded because
  // the port may be asked for from any thread.
  struct PortCache {
    std::string path;
    std::optional<SystemEnv::FileStamp> stamp;
    std::int64_t port = kDefaultPort;
  };
  static constexpr std::int64_t kSettleNanoseconds = 2'000'000'000;
  mutable std::mutex portMutex_;
  mutable std::optional<PortCache> portCache_;

  const Bundle& bundle_;
  const SystemEnv& env_;
  ProcessRunner& runner_;
};

}  // namespace qv
