#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_platform.h"
#include "clipboard/secret_clipboard.h"
#include "dock/dock_icon.h"
#include "keychain/vault_keychain.h"
#include "server/process_runner.h"
#include "server/server.h"
#include "util/defaults.h"
#include "window/main_window_controller.h"
#include "server/system_env.h"
#include "update/update_service.h"
#include "util/clock.h"
#include "util/poster.h"
#include "util/task.h"
#include "window/window_view.h"

namespace qv::test {

// The desktop's clipboard: what it holds, and whether the program may change
// it now (a Wayland window without the focus may not).
struct FakeClipboardDesktop : ClipboardDesktop {
  bool offer(SecretText text) override {
    if (!available) return false;
    held = std::string(text.view());
    return true;
  }
  void withdraw() override {
    held.reset();
    ++withdrawals;
  }
  bool canChangeNow() const override { return focused || !onlyWithFocus; }
  bool changesOnlyWithFocus() const override { return onlyWithFocus; }

  bool available = true;
  bool onlyWithFocus = false;
  bool focused = true;
  std::optional<std::string> held;
  int withdrawals = 0;
};

// What the application asked of the desktop.
struct FakePlatform : AppPlatform {
  void postShow(const std::string& link) override { posted.push_back(link); }
  // Returns to the caller, so code after the call still runs in a test.
  void exitNow(int status) override { exitStatus = status; }
  void spawnDetached(const std::vector<std::string>& argv) override { spawned.push_back(argv); }
  void terminate() override { ++terminations; }
  std::vector<std::string> posted;
  // Empty until an exit is asked for, which tells exit status 0 from no exit at all.
  std::optional<int> exitStatus;
  std::vector<std::vector<std::string>> spawned;
  int terminations = 0;
};

// A task's result, as far as it has come: runs the task at once in a group
// of its own and holds what it returns once it does (read like an optional).
// Going destroys the task if it still waits.
template <typename T>
class Awaited {
 public:
  explicit Awaited(Task<T> task) { group_.spawn(keep(std::move(task))); }
  Awaited(const Awaited&) = delete;
  Awaited& operator=(const Awaited&) = delete;

  explicit operator bool() const { return result_.has_value(); }
  const T& operator*() const { return *result_; }
  const T* operator->() const { return &*result_; }
  const std::optional<T>& result() const { return result_; }

 private:
  Task<> keep(Task<T> task) { result_.emplace(co_await std::move(task)); }

  std::optional<T> result_;
  TaskGroup group_;
};

// A clock that moves only when the test says so.
class ManualClock : public Clock {
 public:
  double now() const override { return now_; }
  TimerId after(double seconds, std::function<void()> fn) override {
    return add(seconds, std::move(fn), 0);
  }
  // The first firing comes one full interval from now. An interval of 0 is stored like a one-shot
  // timer and fires once.
  TimerId every(double seconds, std::function<void()> fn) override {
    return add(seconds, std::move(fn), seconds);
  }
  void cancel(TimerId id) override { timers_.erase(id); }

  // Moves time forward, firing due timers in order of their due time.
  void advance(double seconds) {
    double end = now_ + seconds;
    while (true) {
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        // The tolerance absorbs rounding when a wait is made of several steps: 2.9 and then 0.1
        // must reach a timer set for 3 seconds. The strict comparison of due times lets the first
        // timer found win a tie, and the map runs by id, so timers due together fire in the order
        // they were added.
        if (it->second.due <= end + 1e-9 && (next == timers_.end() || it->second.due < next->second.due)) {
          next = it;
        }
      }
      if (next == timers_.end()) break;
      // A callback sees the moment its timer was due, not the end of the step, so a timer it sets
      // counts from there and may still fire within this advance. The maximum keeps time from
      // running backwards for a timer added with a negative delay.
      now_ = std::max(now_, next->second.due);
      // Copied, because erasing a one-shot timer below destroys the stored function before it is
      // called.
      auto fn = next->second.fn;
      if (next->second.interval > 0) {
        // Moved on before the call, so that a repeating callback can cancel its own timer. With an
        // interval of 2, an advance of 5 seconds fires it at 2 and 4 and leaves it due at 6.
        next->second.due += next->second.interval;
      } else {
        timers_.erase(next);
      }
      // The map may change in here, since callbacks add and cancel timers. That is why the loop
      // searches from the start again and keeps no iterator across the call.
      fn();
    }
    now_ = end;
  }
  // A repeating timer counts until it is cancelled, a one-shot timer until it fires.
  std::size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    double due;
    double interval;
    std::function<void()> fn;
  };
  TimerId add(double seconds, std::function<void()> fn, double interval) {
    TimerId id = next_++;
    // The due time is absolute: a delay of 0.5 set on a new clock is due at 1000.5. A delay of 0
    // still waits for the next advance, and advance(0) is enough to fire it.
    timers_[id] = Timer{now_ + seconds, interval, std::move(fn)};
    return id;
  }
  double now_ = 1000;
  TimerId next_ = 1;
  std::map<TimerId, Timer> timers_;
};

// The main loop of a test: work posted from any thread waits, in order,
// until the test runs it on its own thread.
class FakeMainLoop : public MainLoopPoster {
 public:
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    changed_.notify_all();
  }
  // Runs everything posted so far (and what that posts).
  void drain() {
    while (auto fn = take()) (*fn)();
  }
  // Blocks until something is posted; for work on another thread.
  void waitForPost() {
    // There is no time limit here, so a test whose worker never posts hangs. The work stays in the
    // queue for drain or runUntil to run.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !queue_.empty(); });
  }
  // Runs posted work until `done` holds or the time is up.
  bool runUntil(const std::function<bool()>& done, double seconds = 10) {
    // One deadline for the whole call, not a fresh one for each piece of work.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is checked before each piece of work, so the call can return true with work
    // still queued.
    while (!done()) {
      std::unique_lock lock(mutex_);
      // Time can run out only while the queue is empty: the wait succeeds at once when work is
      // there, even past the deadline.
      if (!changed_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return false;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The work runs without the lock, because it may post again and the mutex is not recursive.
      lock.unlock();
      fn();
    }
    return true;
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  // Takes one piece of work under the lock and hands it out, so that drain calls it with the lock
  // released. An empty result means an empty queue and ends drain's loop.
  std::optional<std::function<void()>> take() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    return fn;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
};

// Records every program run; the test finishes runs when it likes.
class FakeRunner : public ProcessRunner {
 public:
  struct Run {
    std::vector<std::string> argv;
    std::function<void(bool)> done;
  };
  void run(const std::vector<std::string>& argv, std::function<void(bool)> done) override {
    runs.push_back({argv, std::move(done)});
  }
  // Taken over like a run; `adopted` says which of the runs were.
  void adopt(const Started& started, const std::vector<std::string>& argv,
             std::function<void(bool)> done) override {
    adopted.push_back({runs.size(), started.pid});
    runs.push_back({argv, std::move(done)});
  }
  // Finishes the oldest unfinished run.
  void finish(bool ok) {
    for (auto& run : runs) {
      if (run.done) {
        auto done = std::move(run.done);
        run.done = nullptr;
        done(ok);
        return;
      }
    }
  }
  std::vector<Run> runs;
  std::vector<std::pair<std::size_t, int>> adopted;  // (index in runs, pid)
};

// A line of the kernel's socket table: a socket at `address` (as the table
// writes it: "0100007F" is 127.0.0.1) and `port`, in `state` ("0A": listening).
inline std::string socketLine(const std::string& address, unsigned port, unsigned uid,
                              const std::string& state = "0A") {
  char text[200];
  std::snprintf(
      text, sizeof text,
      "   0: %s:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000 %5u        0 4242 1 "
      "0000000000000000 100 0 0 10 0\n",
      address.c_str(), port, state.c_str(), uid);
  return text;
}
constexpr const char* kSocketTableHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One netlink message of a sock_diag answer: a socket of `family` (2 IPv4,
// 10 IPv6) at `address` (its bytes in network order) and `port`, in `state`
// (10: listening); or, with type 3, the answer's end.
inline std::string diagMessage(unsigned char family, const std::vector<unsigned char>& address,
                               std::uint16_t port, std::uint32_t uid, unsigned char state = 10,
                               std::uint16_t type = 20) {
  std::string message(type == 20 ? 16 + 72 : 20, '\0');
  auto length = static_cast<std::uint32_t>(message.size());
  std::memcpy(message.data(), &length, 4);
  std::memcpy(message.data() + 4, &type, 2);
  if (type != 20) return message;
  char* body = message.data() + 16;
  body[0] = static_cast<char>(family);
  body[1] = static_cast<char>(state);
  body[4] = static_cast<char>(port >> 8);
  body[5] = static_cast<char>(port & 0xff);
  std::memcpy(body + 8, address.data(), std::min<std::size_t>(address.size(), 16));
  std::memcpy(body + 64, &uid, 4);
  return message;
}
inline std::string diagDone() { return diagMessage(0, {}, 0, 0, 0, 3); }

class FakeEnv : public SystemEnv {
 public:
  std::optional<std::string> getenv(const std::string& name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::string homeDir() const override { return "/home/ada"; }
  std::optional<std::string> homeDirOf(const std::string& user) const override {
    if (user == "bob") return "/home/bob";
    return std::nullopt;
  }
  std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) const override {
    // Counted before the lookup, so failed reads count as well. Tests can tell from it whether
    // content was read again or reused.
    ++reads;
    auto it = files.find(path);
    // A file of exactly maxBytes is still read; one byte more gives nothing, not a shortened text.
    if (it == files.end() || it->second.size() > maxBytes) return std::nullopt;
    return it->second;
  }
  bool isFile(const std::string& path) const override { return files.count(path) > 0; }
  // Any change of content shows in the stamp; the files are old enough to trust.
  std::optional<FileStamp> stamp(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return FileStamp{1, std::hash<std::string>{}(it->second), static_cast<std::int64_t>(it->second.size()),
                     0, 0};
  }

  std::uint32_t userId() const override { return uid; }
  std::optional<std::string> listeningSocketsDiag(bool ipv6, std::uint16_t) const override {
    return diag[ipv6];
  }

  std::map<std::string, std::string> vars;
  // The kernel's socket table, with nothing listening.
  std::map<std::string, std::string> files{{"/proc/net/tcp", kSocketTableHeader}};
  std::uint32_t uid = 1000;
  // The kernel's sock_diag answers, IPv4 and IPv6; none: it cannot be asked.
  std::optional<std::string> diag[2];
  mutable int reads = 0;
};

// The window and web view as the controller sees them.
class FakeWindowView : public WindowView {
 public:
  void setEvents(WindowEvents* e) override { events = e; }
  void setTitleTint(const Rgba& colour, bool isDark) override {
    tint = colour;
    dark = isDark;
  }
  void present() override {
    visible = true;
    ++presented;
  }
  bool isVisible() const override { return visible; }
  bool isMinimized() const override { return minimized; }
  bool webProcessResponsive() const override { return responsive; }
  void loadHtml(const std::string& html) override {
    htmlLoads.push_back(html);
    uri = "about:blank";
  }
  void loadUri(const std::string& address, double timeout) override {
    uriLoads.push_back(address);
    lastTimeout = timeout;
  }
  void reload() override { ++reloads; }
  std::optional<std::string> currentUri() const override { return uri; }
  // The document's address; the current one unless a test sets another.
  std::optional<std::string> documentUri() const override { return document ? document : uri; }
  std::optional<std::string> backItemUri() const override { return backUri; }
  bool canGoForward() const override { return forward; }
  void goBack() override { ++backs; }
  void goForward() override { ++forwards; }
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  void chooseSaveLocation(const std::string& name,
                          std::function<void(std::optional<std::string>)> done) override {
    proposedNames.push_back(name);
    pendingSave = std::move(done);
  }
  void showAlert(const std::string& title, const std::string& text, bool modal) override {
    alerts.push_back(title + " | " + text + (modal ? " (modal)" : " (sheet)"));
  }
  void evaluateBool(const std::string& script,
                    std::function<void(std::optional<bool>)> done) override {
    scripts.push_back(script);
    pendingBool = std::move(done);
  }
  void callAsync(const std::string& body, std::function<void()> done) override {
    scripts.push_back(body);
    pendingCalls.push_back(std::move(done));
  }

  std::vector<std::function<void()>> pendingCalls;
  WindowEvents* events = nullptr;
  std::optional<Rgba> tint;
  bool dark = false;
  bool visible = false;
  bool minimized = false;
  bool responsive = true;
  int presented = 0;
  int reloads = 0;
  int backs = 0;
  int forwards = 0;
  double lastTimeout = 0;
  std::optional<std::string> uri;
  std::optional<std::string> document;
  std::optional<std::string> backUri;
  bool forward = false;
  std::vector<std::string> htmlLoads;
  std::vector<std::string> uriLoads;
  std::vector<std::string> scripts;
  std::function<void(std::optional<bool>)> pendingBool;
  std::vector<std::string> proposedNames;
  std::function<void(std::optional<std::string>)> pendingSave;
  std::vector<std::string> alerts;
};

// The secret store, answering at once.
class FakeKeychain : public VaultKeychain {
 public:
  // The callbacks of this store run before the call returns. A locked store says it has no item,
  // even when one is there.
  void has(const std::string& account, std::function<void(bool)> done) override {
    ++calls;
    done(!locked && items.count(account) > 0);
  }
  void read(const std::string& account,
            std::function<void(std::optional<SecretText>)> done) override {
    ++calls;
    auto it = items.find(account);
    if (locked || it == items.end()) return done(std::nullopt);
    done(SecretText(it->second));
  }
  void save(const std::string& account, const SecretText& password,
            std::function<void(bool)> done) override {
    ++calls;
    if (locked) return done(false);
    items[account] = std::string(password.view());
    done(true);
  }
  // Works on a locked store too, and reports completion even when there was nothing to remove.
  void remove(const std::string& account, std::function<void()> done) override {
    ++calls;
    items.erase(account);
    done();
  }
  std::map<std::string, std::string> items;
  bool locked = false;
  int calls = 0;
};

// Authentication that the test answers when it likes.
class FakeAuthenticator : public Authenticator {
 public:
  void availability(std::function<void(Availability)> done) override { done(available); }
  void authenticate(const std::string& reason, std::function<void(bool)> done) override {
    reasons.push_back(reason);
    pending = std::move(done);
  }
  Availability available{true, false};
  std::vector<std::string> reasons;
  std::function<void(bool)> pending;
};

class FakeIconPainter : public IconPainter {
 public:
  // Accepts a text with an svg tag anywhere in it. A refused text leaves the icon shown before.
  bool paint(const std::string& svg) override {
    if (svg.find("<svg") == std::string::npos) return false;
    shown = svg;
    return true;
  }
  void restoreBundleIcon() override { shown = "bundle"; }
  std::string shown;
};

class FakeOpener : public UriOpener {
 public:
  void open(const std::string& uri) override { opened.push_back(uri); }
  std::vector<std::string> opened;
};

// The updater, answering when the test says so.
class FakeUpdater : public UpdateService {
 public:
  bool enabled() const override { return on && !packaged; }
  bool packageManaged() const override { return packaged; }
  std::string version() const override { return runningVersion; }
  void check(std::function<void(UpdateResult)> done) override { checks.push_back(std::move(done)); }
  std::optional<UpdateOffer> ready() const override { return record; }
  std::optional<UpdateOffer> announced() const override { return offer; }
  bool installing() const override { return installingNow; }
  bool canInstall() const override { return installable; }
  void installInPlace(std::function<void(bool)> done) override {
    ++installs;
    pendingInstall = std::move(done);
  }
  // Starts when an update is staged, as the real one does.
  bool installAfterQuit() override {
    ++installsAfterQuit;
    if (onInstallAfterQuit) onInstallAfterQuit();
    return record.has_value();
  }
  std::optional<std::string> takeUpdatedFrom() override { return std::exchange(updatedFrom, std::nullopt); }
  void setEvents(UpdateEvents* receiver) override { events = receiver; }

  // Ends the oldest running check with `result`.
  void answerCheck(const UpdateResult& result) {
    // Needs a waiting check. It leaves the list before its callback runs, so that the callback can
    // start a new one.
    auto done = std::move(checks.front());
    checks.erase(checks.begin());
    if (done) done(result);
  }
  // Ends the running installation; a successful one runs the record's
  // version and withdraws the record.
  void finishInstall(bool ok) {
    // The version must be read before the record is dropped, and both changes come before the
    // callback, which therefore already sees the new version.
    if (ok && record) runningVersion = record->version;
    if (ok) record.reset();
    // Needs a pending installation, since calling an empty function throws. The field is emptied
    // first, so the callback may begin another installation.
    std::exchange(pendingInstall, nullptr)(ok);
  }

  bool on = false;
  bool packaged = false;
  std::string runningVersion = "1.4";
  std::optional<UpdateOffer> record;
  std::optional<UpdateOffer> offer = UpdateOffer{"1.5", 15, "Faster"};
  std::optional<std::string> updatedFrom;
  bool installingNow = false;
  bool installable = true;
  std::vector<std::function<void(UpdateResult)>> checks;
  std::function<void(bool)> pendingInstall;
  int installs = 0;
  int installsAfterQuit = 0;
  std::function<void()> onInstallAfterQuit;
  UpdateEvents* events = nullptr;
};

// Everything a main window controller needs, as fakes; the server's port is 8123.
struct WindowWorld {
  WindowWorld() {
    env.vars["FERROW_CONFIG_DIR"] = "/cfg";
    env.files["/cfg/config.json"] = R"({"port": 8123})";
    env.files["/proc/net/tcp"] =
        std::string(kSocketTableHeader) + socketLine("0100007F", 8123, env.uid);
    env.files["/b/Contents/Resources/launch.sh"] = "";
  }
  WindowServices services() {
    return {server, defaults, clock, keychain, authenticator, dockIcon, opener};
  }

  // The order of the members matters: the server is built from the bundle, environment and runner,
  // and the dock icon from the defaults and painter, so those must come first.
  ManualClock clock;
  FakeEnv env;
  FakeRunner runner;
  Bundle bundle{"/b", "/b/Contents/Resources", "", nlohmann::json::object()};
  Server server{bundle, env, runner};
  MemoryDefaults defaults;
  FakeKeychain keychain;
  FakeAuthenticator authenticator;
  FakeIconPainter painter;
  DockIcon dockIcon{defaults, painter};
  FakeOpener opener;
  FakeUpdater updater;
  FakeWindowView view;
};

}  // namespace qv::test
