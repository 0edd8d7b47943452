#include "server/server.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "server/socket_table.h"
#include "util/translate.h"
#include "util/url.h"

namespace qv {

std::optional<std::string> Bundle::infoString(const std::string& key) const {
  if (!info.is_object()) return std::nullopt;
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string Server::launcher() const {
  if (bundle_.resources.empty()) return {};
  std::string path = bundle_.resources + "/launch.sh";
  return env_.isFile(path) ? path : std::string{};
}

std::string Server::expandTilde(const std::string& path) const {
  if (!startsWith(path, "~")) return path;
  auto slash = path.find('/');
  // "~bob/x" has its slash at 4, so the user is the 3 characters "bob" and the rest is "/x"; a
  // bare "~" gives an empty user and so homeDir() alone.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string{} : path.substr(slash);
  if (user.empty()) return env_.homeDir() + rest;
  auto home = env_.homeDirOf(user);
  return home ? *home + rest : path;  // an unknown user is left as written
}

std::string Server::configDir() const {
  if (auto fromEnv = env_.getenv("FERROW_CONFIG_DIR"); fromEnv && !fromEnv->empty()) {
    return *fromEnv;  // taken exactly as written: no "~" expansion
  }
  if (auto fromBundle = bundle_.infoString("QVConfigDir"); fromBundle && !fromBundle->empty()) {
    return expandTilde(*fromBundle);
  }
  return env_.homeDir() + "/.config/ferrow";
}

std::int64_t Server::portFromConfig(const std::optional<std::string>& text) {
  if (!text) return kDefaultPort;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return kDefaultPort;
  auto it = json.find("port");
  if (it == json.end()) return kDefaultPort;
  // is_number_integer() is true for unsigned values too, and the parser stores non-negative
  // integers as unsigned, so this branch takes the negative ones.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return kDefaultPort;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_float()) {
    double value = it->get<double>();
    // 8123.0 is a port; 8123.5 and values beyond a 64-bit integer are not.
    if (!std::isfinite(value) || std::trunc(value) != value) return kDefaultPort;
    // The upper bound, 2^63, is itself excluded: the largest 64-bit integer, 2^63 - 1, has no
    // exact double, and converting a value out of range is undefined.
    if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) return kDefaultPort;
    return static_cast<std::int64_t>(value);
  }
  return kDefaultPort;
}

std::int64_t Server::port() const {
  std::string path = configDir() + "/config.json";
  // Every page message's sender check asks for the port: a stat, not a read.
  auto stamp = env_.stamp(path);
  std::lock_guard lock(portMutex_);
  if (portCache_ && portCache_->path == path && portCache_->stamp == stamp) return portCache_->port;
  // The stamp was taken before this read, so a change in between leaves an old stamp in the cache
  // and the next call reads again.
  std::int64_t port = stamp ? portFromConfig(env_.readFile(path, kMaxConfigBytes)) : kDefaultPort;
  // File times are coarse: a file changed within the last moments may change
  // again without its stamp moving, so it is not trusted until it is older.
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // A missing file is cached at once, and the entry holds until a stamp appears.
  bool settled = !stamp || stamp->changed < now - kSettleNanoseconds;
  portCache_.reset();
  if (settled) portCache_ = PortCache{path, stamp, port};
  return port;
}

std::string Server::base() const { return "http://127.0.0.1:" + std::to_string(port()); }

bool Server::isOurs(const std::string& address) const {
  auto url = Url::split(address);
  if (!url || !url->host) return false;
  if (*url->host != "127.0.0.1" && *url->host != "localhost") return false;
  if (!url->port) return false;
  return *url->port == port();
}

std::optional<std::vector<std::uint32_t>> Server::listenersByDiag(std::uint16_t port) const {
  std::vector<std::uint32_t> uids;
  for (bool ipv6 : {false, true}) {
    auto reply = env_.listeningSocketsDiag(ipv6, port);
    auto found = reply ? loopbackListenersOfDiag(*reply, port) : std::nullopt;
    if (!found) return std::nullopt;
    uids.insert(uids.end(), found->begin(), found->end());
  }
  return uids;
}

std::optional<std::vector<std::uint32_t>> Server::listenersByTable(std::uint16_t port) const {
  auto tcp = env_.readFile("/proc/net/tcp", kMaxSocketTableBytes);
  if (!tcp) return std::nullopt;
  auto uids = loopbackListeners(*tcp, port);
  // A kernel without IPv6 has no second table.
  if (auto tcp6 = env_.readFile("/proc/net/tcp6", kMaxSocketTableBytes)) {
    auto more = loopbackListeners(*tcp6, port);
    uids.insert(uids.end(), more.begin(), more.end());
  }
  return uids;
}

Server::PortHolder Server::portHolder() const {
  std::int64_t number = port();
  if (number < 1 || number > 65535) return {PortHolder::nobody};  // nothing can listen there
  auto port = static_cast<std::uint16_t>(number);
  // The kernel answers a question about one port's listeners at once; its
  // tables in /proc list every socket, walking every slot of the connection
  // table (6 ms for each table on a machine with 24 GB, however few sockets).
  auto uids = listenersByDiag(port);
  if (!uids) uids = listenersByTable(port);
  if (!uids) return {PortHolder::unknown};
  if (uids->empty()) return {PortHolder::nobody};
  // Any one of them may take the connection.
  for (auto uid : *uids) {
    if (uid != env_.userId()) return {PortHolder::anotherUser, uid};
  }
  return {PortHolder::us};
}

std::string Server::notOursText(const PortHolder& holder) const {
  std::string portText = std::to_string(port());
  if (holder.kind == PortHolder::unknown) {
    // TRANSLATORS: %s is the port number, e.g. "21547".
    return fillText(tr("Quorvel cannot tell who listens on port %s of 127.0.0.1 (the system's list of sockets "
                       "cannot be read), so it does not open the vault there."),
                    {portText});
  }
  // TRANSLATORS: the user id of the other program's owner, the port number
  // and the vault's configuration folder, in this order.
  return fillText(tr("A program of another user (user id %s) listens on port %s of 127.0.0.1, where the vault's "
                     "server should be. Quorvel does not open it and gives it no password. Stop that program, or "
                     "give the vault another port in %s/config.json."),
                  {std::to_string(holder.uid), portText, configDir()});
}

void Server::run(const std::vector<std::string>& args, std::function<void(bool)> done) {
  std::vector<std::string> argv{"/bin/sh", launcher()};
  argv.insert(argv.end(), args.begin(), args.end());
  runner_.run(argv, std::move(done));
}

void Server::launch(std::function<void(bool)> done) {
  // Taking ahead_ out lets at most one launch() join an early start; a later one, or one that
  // comes after it ended, runs the script again.
  if (auto ahead = std::exchange(ahead_, nullptr); ahead && !ahead->ended) {
    ahead->joined = std::move(done);
    return;
  }
  run({"--no-open"}, std::move(done));
}

std::function<void(bool)> Server::startAhead() {
  auto ahead = std::make_shared<Ahead>();
  ahead_ = ahead;
  return [ahead](bool ok) {
    ahead->ended = true;
    if (auto joined = std::move(ahead->joined)) joined(ok);
  };
}

void Server::launchAhead() { run({"--no-open"}, startAhead()); }

void Server::launchAhead(const StartedAhead& started) {
  std::vector<std::string> argv{"/bin/sh", started.script, "--no-open"};
  if (started.script == launcher()) {
    runner_.adopt(started.program, argv, startAhead());
    return;
  }
  runner_.adopt(started.program, argv, [](bool) {});
  launchAhead();
}

}  // namespace qv
