#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "update/bundle_check.h"
#include "update/swap.h"
#include "update_fixtures.h"
#include "util/defaults.h"

namespace qv::test {
namespace {

using nlohmann::json;

constexpr const char* kFeed = "https://updates.test/feed.json";

class InstallTest : public ::testing::Test {
 public:
  // Folder names with blanks and quotes: paths travel only as arguments.
  // The running bundle carries the update key, as a published one does: the
  // after-quit swap program checks the new bundle with it.
  void SetUp() override { makeBundle(app, "41", "1.41", kBundleId, key.publicKey); }

  // Builds an Updater over the fixture's fakes and, if asked, publishes build 42 and checks once
  // so that it is staged. An empty bundle path means the fixture's app. Each call replaces the
  // previous Updater, so a reference from an earlier call must not be used afterwards.
  Updater& make(bool stage = true, const fs::path& bundle = {},
               const std::function<void(const fs::path&)>& beforeSeal = {}) {
    Updater::Setup setup;
    setup.info = {{"QVUpdateURL", kFeed},
                  {"QVUpdatePublicKey", key.publicKey},
                  {"CFBundleVersion", "41"},
                  {"CFBundleShortVersionString", "1.41"},
                  {"CFBundleIdentifier", kBundleId}};
    // Read only here, so a test has to set the flag before it calls make().
    if (packaged) setup.info["QVUpdatesByPackageManager"] = true;
    setup.bundle = bundle.empty() ? app : bundle;
    setup.staging = Updater::stagingIn(dir / "cache");
    setup.transport = &transport;
    setup.host = &host;
    setup.defaults = &defaults;
    setup.post = &main;
    setup.swapTool = QUORVEL_SWAP_TOOL;
    updater = std::make_unique<Updater>(std::move(setup));
    if (stage) {
      auto release = makeRelease(dir.path(), key, "42", "https://updates.test/q.zip", {}, kBundleId, beforeSeal);
      // The answers are keyed by URL: the check first asks for the feed and then for the archive
      // its entry points to. Both must be in place before checkNow().
      transport.answers[kFeed] = {"", 200, release.feed.dump()};
      transport.answers["https://updates.test/q.zip"] = {"", 200, readFile(release.archive)};
      EXPECT_EQ(updater->checkNow(), UpdateResult::ready());
    }
    return *updater;
  }
  // The bundle's program is a small script whose text names its version, so reading it tells which
  // bundle is at the path without running anything.
  std::string runningVersion() const { return readFile(app / "Contents/bin/quorvel"); }
  // The mark lies three levels above the staged bundle: S/a/b/Quorvel.app gives S/verified. Its
  // parent S is therefore the folder of the whole staged release.
  static fs::path markOf(const fs::path& staged) {
    return staged.parent_path().parent_path().parent_path() / "verified";
  }
  // The after-quit script as the installer started it, run to its end
  // against a process that has already ended.
  int runAfterQuitScript() {
    // The child ends at once and is reaped here, so its number no longer names a running process
    // and the script has nothing to wait for.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    // Needs an earlier installAfterQuit() that recorded a spawn. The arguments are copied, so the
    // record stays as it was and the script can be run a second time.
    auto args = host.spawns.back().args;
    // Behind "-c", the script and its name, index 3 is the process to wait for. The fake host's
    // 4242 could belong to a real process on this machine, so it is replaced.
    args[3] = std::to_string(gone);
    return runProgram("/bin/sh", args);
  }

  // Declared first because app and key are built from it, and so removed last, after everything
  // that works inside it.
  TempDir dir;
  fs::path app = dir / "my \"apps\" it's/Quorvel.app";
  KeyPair key{dir / "secret"};
  FakeTransport transport;
  FakeMainLoop main;
  FakeInstallHost host;
  MemoryDefaults defaults;
  // Declared after the fakes it holds pointers to, so it is destroyed before them.
  std::unique_ptr<Updater> updater;
  bool packaged = false;
};

TEST(CanInstallTest, Paths) {
  struct Case {
    const char* bundle;
    bool expected;
    // Changes the host before the question is asked; left empty, the host stays as constructed.
    std::function<void(FakeInstallHost&)> arrange = {};
  };
  // The refusals come from the place itself (a translocated, mounted or AppImage path), from the
  // environment, or from missing write access. An empty APPIMAGE counts as unset. Write access is
  // needed to the bundle as well as to its parent folder, which is why each is locked in a case of
  // its own.
  const Case cases[] = {
      {"/home/ada/Apps/Quorvel.app", true},
      {"/private/var/folders/x/AppTranslocation/1234/d/Quorvel.app", false},
      {"/Volumes/Quorvel/Quorvel.app", false},
      {"/tmp/.mount_QuorvXyz/usr/Quorvel.app", false},
      {"/home/ada/Apps/Quorvel.app", false, [](auto& h) { h.env["APPIMAGE"] = "/home/ada/Q.AppImage"; }},
      {"/home/ada/Apps/Quorvel.app", true, [](auto& h) { h.env["APPIMAGE"] = ""; }},
      {"/home/ada/Apps/Quorvel.app", false, [](auto& h) { h.readOnlyFs.insert("/home/ada/Apps"); }},
      {"/home/ada/Apps/Quorvel.app", false, [](auto& h) { h.readOnly.insert("/home/ada/Apps"); }},
      {"/home/ada/Apps/Quorvel.app", false, [](auto& h) { h.readOnly.insert("/home/ada/Apps/Quorvel.app"); }},
  };
  for (const auto& c : cases) {
    // Answers from the set alone, so the made-up paths of the table need not exist on the disk.
    struct AllThere : FakeInstallHost {
      bool isWritable(const std::string& path) const override { return !readOnly.count(path); }
    } host;
    if (c.arrange) c.arrange(host);
    EXPECT_EQ(canInstallFrom(c.bundle, host), c.expected) << c.bundle;
  }
  TempDir dir;
  fs::create_directory(dir / "Quorvel.app");
  // With the real host the disk decides: a folder that exists in a writable place is accepted, a
  // missing one is refused.
  EXPECT_TRUE(canInstallFrom((dir / "Quorvel.app").string(), LinuxInstallHost()));
  EXPECT_FALSE(canInstallFrom((dir / "Missing.app").string(), LinuxInstallHost()));
}

TEST_F(InstallTest, InPlaceChecksSwapsAndMovesTheNumbers) {
  auto& u = make();
  auto staged = u.staged().value();
  std::optional<bool> nested;
  std::optional<UpdateResult> nestedCheck;
  host.onProcessId = [&] {
    // Right before the swap, the flag keeps a second installation and any
    // check out.
    EXPECT_TRUE(u.installing());
    nested = u.installInPlace();
    nestedCheck = u.checkNow();
  };
  EXPECT_TRUE(u.installInPlace());
  host.onProcessId = nullptr;
  EXPECT_EQ(nested, false);
  EXPECT_EQ(nestedCheck, failedAs(UpdateFailure::installing, Updater::kInstalling));
  // Only the swap: the server is restarted by the application (UpdateFlow).
  EXPECT_TRUE(host.spawns.empty());
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
  EXPECT_TRUE(seal::verify(app, key.publicBytes()).ok());  // the whole new bundle, links included
  EXPECT_FALSE(fs::exists(app.parent_path() / ".Quorvel-old-4242.app"));
  EXPECT_FALSE(fs::exists(markOf(staged).parent_path()));
  EXPECT_EQ(u.build(), 42);
  EXPECT_EQ(u.version(), "1.42");
  EXPECT_FALSE(u.ready());
  EXPECT_FALSE(u.staged());
  EXPECT_FALSE(u.installing());
  EXPECT_FALSE(u.installInPlace());  // nothing staged any more
}

// Runs the same failure over both ways of swapping, since each has its own way back to the old
// bundle.
TEST_F(InstallTest, ASwapThatCannotMoveTheNewBundleInRollsBack) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two moves");
    allowBundleExchange(exchange);
    fs::path incoming = dir / "incoming/Quorvel.app";
    fs::remove_all(incoming.parent_path());
    makeBundle(incoming, "42", "1.42");
    // swapBundles() names its copy of the new bundle after the process that runs it, so the test
    // can work out the path in advance.
    fs::path next = app.parent_path() / (".Quorvel-new-" + std::to_string(::getpid()) + ".app");
    // The new bundle vanishes right before the step that moves it in.
    int vanishAt = exchange ? 1 : 4;
    EXPECT_FALSE(
        swapBundles(app, incoming, app.parent_path() / ".Quorvel-old-1.app", [&](int step) {
          // With an exchange, step 1 comes before anything has changed. With two moves, step 4
          // comes after the old bundle has been moved away, so the swap has to put it back.
          if (step == vanishAt) fs::remove_all(next);
        }).ok());
    EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.41\n");
    // Neither the set-aside old bundle nor the copy of the new one may be left beside the app.
    for (const auto& entry : fs::directory_iterator(app.parent_path())) {
      EXPECT_EQ(entry.path().filename(), "Quorvel.app");
    }
  }
  allowBundleExchange(true);
}

TEST_F(InstallTest, InPlaceByTwoMovesWhereTheFileSystemCannotExchange) {
  allowBundleExchange(false);
  auto& u = make();
  EXPECT_TRUE(u.installInPlace());
  // Switched back before the expectations, so later tests start with the exchange allowed whatever
  // these find.
  allowBundleExchange(true);
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
  EXPECT_FALSE(fs::exists(app.parent_path() / ".Quorvel-old-4242.app"));
}

// The package build marks the bundle; a writable folder, a feed, a key and a
// newer release change nothing: the feed is not asked and no installer runs.
TEST_F(InstallTest, APackagedBundleNeitherChecksNorInstalls) {
  packaged = true;
  auto& u = make(false);
  EXPECT_TRUE(u.packageManaged());
  EXPECT_FALSE(u.enabled());
  auto release = makeRelease(dir.path(), key, "42", "https://updates.test/q.zip", {}, kBundleId);
  transport.answers[kFeed] = {"", 200, release.feed.dump()};
  EXPECT_EQ(u.checkNow(), UpdateResult::upToDate());
  EXPECT_TRUE(transport.requests.empty());
  EXPECT_FALSE(u.canInstall());
  EXPECT_FALSE(u.installInPlace());
  EXPECT_FALSE(u.installAfterQuit());
  EXPECT_TRUE(host.spawns.empty());
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.41\n");
}

TEST_F(InstallTest, NeitherInstallerRunsWhereTheBundleCannotBeReplaced) {
  auto& u = make();
  host.readOnlyFs.insert(app.parent_path().string());
  EXPECT_FALSE(u.canInstall());
  EXPECT_FALSE(u.installInPlace());
  EXPECT_FALSE(u.installAfterQuit());
  EXPECT_FALSE(u.installing());
  EXPECT_TRUE(host.spawns.empty());
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.41\n");
  EXPECT_TRUE(fs::exists(u.staged().value()));
}

TEST_F(InstallTest, AfterQuitStartsTheScriptWithPathsAsArguments) {
  auto& u = make();
  ASSERT_TRUE(u.installAfterQuit());
  ASSERT_EQ(host.spawns.size(), 1u);
  EXPECT_EQ(host.spawns[0].program, "/bin/sh");
  // With "sh -c" the word after the script becomes $0, so the script sees the process number as
  // $1, the app as $2, the staged bundle as $3, the swap tool as $4 and the mark as $5.
  EXPECT_EQ(host.spawns[0].args,
            (std::vector<std::string>{"-c", installScript(), "quorvel-update", "4242", app.string(),
                                      u.staged().value().string(), QUORVEL_SWAP_TOOL,
                                      markOf(u.staged().value()).string()}));
  EXPECT_EQ(defaults.string("updatedFrom"), "1.41");
  EXPECT_TRUE(u.installing());  // the program is ending
  EXPECT_FALSE(u.installAfterQuit());
  EXPECT_FALSE(u.installInPlace());
  // Starting the script changes nothing yet; the old bundle stays until the script itself swaps.
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.41\n");
}

TEST_F(InstallTest, AfterQuitThatCannotStart) {
  host.spawnWorks = false;
  auto& u = make();
  EXPECT_FALSE(u.installAfterQuit());
  EXPECT_FALSE(u.installing());
  // A failed start must leave no trace of an update, or the next start could take one for done.
  EXPECT_FALSE(defaults.get("updatedFrom"));
  EXPECT_FALSE(make(false).installAfterQuit());  // nothing staged
}

// The script itself, run to its end against a process that has already
// ended: it swaps, restarts the server from the new bundle and cleans up.
TEST_F(InstallTest, TheAfterQuitScriptSwapsAndRestarts) {
  // The launcher is written before the release is sealed, so the seal covers it. It logs three
  // levels above its own folder, which is the folder that holds the app.
  auto& u = make(true, {}, [](const fs::path& release) {
    writeFile(release / "Contents/Resources/launch.sh",
              "#!/bin/sh\necho \"new $*\" >> \"$(dirname \"$0\")/../../../runs\"\n", fs::perms(0755));
  });
  // The old launcher would log to another file inside its own bundle, so the text in "runs" proves
  // that the new one was started, and only once.
  writeFile(app / "Contents/Resources/launch.sh", "#!/bin/sh\necho old >> \"$0.runs\"\n", fs::perms(0755));
  ASSERT_TRUE(u.installAfterQuit());
  EXPECT_EQ(runAfterQuitScript(), 0);
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
  EXPECT_EQ(readFile(app.parent_path() / "runs"), "new --restart --no-open\n");
  for (const auto& entry : fs::directory_iterator(app.parent_path())) {
    EXPECT_TRUE(entry.path().filename() == "Quorvel.app" || entry.path().filename() == "runs") << entry.path();
  }
  // Run again, it finds no mark and stops; the program stays.
  EXPECT_EQ(runAfterQuitScript(), 1);
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
}

// What was checked when it was staged is checked again right before either
// installer swaps: a staged bundle changed since, or one that is not the
// newer build it was staged as, goes nowhere.
TEST_F(InstallTest, BothInstallersRefuseATamperedOrOlderBundle) {
  struct Case {
    const char* name;
    std::function<void(InstallTest&, const fs::path& staged)> spoil;
    bool markGone = false;
  };
  auto replaceWith = [](const fs::path& staged, const std::string& build, const KeyPair& by) {
    fs::remove_all(staged);
    makeBundle(staged, build, "1." + build);
    EXPECT_TRUE(seal::write(staged, by.secret).ok());
  };
  const Case cases[] = {
      {"a changed file",
       [](InstallTest&, const fs::path& staged) {
         writeFile(staged / "Contents/bin/quorvel", "#!/bin/sh\necho evil\n", fs::perms(0755));
       }},
      {"gone", [](InstallTest&, const fs::path& staged) { fs::remove_all(staged); }},
      {"sealed by another key",
       [&](InstallTest& t, const fs::path& staged) {
         fs::remove(t.dir / "other");
         replaceWith(staged, "42", KeyPair(t.dir / "other"));
       }},
      {"an older signed build in its place",
       [&](InstallTest& t, const fs::path& staged) { replaceWith(staged, "40", t.key); }},
      {"an older signed build, marked as such",
       [&](InstallTest& t, const fs::path& staged) {
         replaceWith(staged, "40", t.key);
         EXPECT_TRUE(writeVerifiedMark(markOf(staged), 40).ok());
       }},
      {"no mark", [](InstallTest&, const fs::path& staged) { fs::remove(markOf(staged)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& u = make();
    auto staged = u.staged().value();
    c.spoil(*this, staged);
    EXPECT_FALSE(u.installInPlace());
    EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.41\n");
    EXPECT_FALSE(u.installing());
    EXPECT_FALSE(u.ready()) << "withdrawn: the next check fetches afresh";
    EXPECT_FALSE(fs::exists(markOf(staged).parent_path()));

    auto& again = make();
    staged = again.staged().value();
    c.spoil(*this, staged);
    if (c.markGone) {
      EXPECT_FALSE(again.installAfterQuit());
    } else {
      ASSERT_TRUE(again.installAfterQuit());
      EXPECT_EQ(runAfterQuitScript(), 1);
    }
    EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.41\n");
    for (const auto& entry : fs::directory_iterator(app.parent_path())) {
      EXPECT_EQ(entry.path().filename(), "Quorvel.app");
    }
  }
}

TEST(RunProgramTest, ExitStatus) {
  // A program that cannot be started gives -1, which no exit status can be, as those run from 0 to
  // 255.
  EXPECT_EQ(runProgram("/nonexistent/program", {}), -1);
  EXPECT_EQ(runProgram("/bin/sh", {"-c", "exit 3"}), 3);
  EXPECT_EQ(runProgram("/bin/sh", {"-c", "echo noise; echo more >&2"}), 0);
}

// The descriptors that a shell started by `start` holds, as it lists them
// itself into a named pipe: the detached one is not waited for. This process
// holds a descriptor that any child could inherit while it starts them.
std::string descriptorsOfAStartedShell(
    const std::function<bool(const std::vector<std::string>&)>& start) {
  TempDir dir;
  fs::path fifo = dir / "fds";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int open = ::open("/dev/null", O_RDONLY);
  int inheritable = ::dup2(open, 200);
  // The shell's own output goes to the pipe for good (a redirection of one
  // command would keep a copy of the old one), and ls is not its last
  // command, which it would run in its own place.
  bool started = start({"-c", "exec >\"$0\"; ls /proc/$$/fd; true", fifo.string()});
  ::close(inheritable);
  ::close(open);
  std::string listed;
  // Until the shell has written and closed its end; a pipe that no writer
  // has opened yet shows no hang-up.
  pollfd wait{reader, POLLIN, 0};
  while (started && ::poll(&wait, 1, 10000) > 0) {
    char buffer[256];
    ssize_t got = ::read(reader, buffer, sizeof buffer);
    if (got <= 0) break;
    listed.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(reader);
  return listed;
}

TEST(InstallHostTest, AStartedProgramHasOnlyStandardInputOutputAndError) {
  LinuxInstallHost host;
  EXPECT_EQ(descriptorsOfAStartedShell([](const std::vector<std::string>& args) {
              return runProgram("/bin/sh", args) == 0;
            }),
            "0\n1\n2\n");
  // The installation after the quit outlives the program in a session of its
  // own: it must hold none of the program's files, sockets or pipes.
  EXPECT_EQ(descriptorsOfAStartedShell([&host](const std::vector<std::string>& args) {
              return host.spawnDetached("/bin/sh", args);
            }),
            "0\n1\n2\n");
}

// Killed at each step, the swap leaves a complete program at its path. The
// two moves where the file system cannot exchange leave one instant without
// it (after the first move): both complete bundles are then side by side.
TEST_F(InstallTest, SwapKilledAtEachStepLeavesAProgramAtItsPath) {
  // Pairs of the way of swapping and the step to die at. The two ways report different steps: 1, 2
  // and 3 with an exchange, 1, 4 and 5 with two moves.
  const std::vector<std::pair<bool, int>> points = {{true, 1}, {true, 2}, {true, 3},
                                                    {false, 1}, {false, 4}, {false, 5}};
  for (auto [exchange, step] : points) {
    SCOPED_TRACE((exchange ? "exchange, step " : "two moves, step ") + std::to_string(step));
    // The killed swap before may have left bundles under other names, so both sides are built anew
    // for each point.
    fs::remove_all(app.parent_path());
    makeBundle(app, "41", "1.41");
    ASSERT_TRUE(seal::write(app, key.secret).ok());
    fs::path incoming = dir / "incoming/Quorvel.app";
    fs::remove_all(incoming.parent_path());
    makeBundle(incoming, "42", "1.42");
    ASSERT_TRUE(seal::write(incoming, key.secret).ok());

    // The swap runs in a child because it is to be killed. The exchange switch is set there too
    // and so stays unchanged in the test process.
    pid_t child = fork();
    if (child == 0) {
      allowBundleExchange(exchange);
      (void)swapBundles(app, incoming, app.parent_path() / ".Quorvel-old-1.app",
                        [step = step](int reached) {
                          // SIGKILL cannot be caught, so no cleanup code runs and the disk stays
                          // as it was at that step.
                          if (reached == step) ::kill(::getpid(), SIGKILL);
                        });
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Fails if the step was never reached, as the child then ends normally through _exit().
    ASSERT_TRUE(WIFSIGNALED(status));
    if (step == 4) {
      EXPECT_FALSE(fs::exists(app));
      fs::path old = app.parent_path() / ".Quorvel-old-1.app";
      // The copy carries the child's process number, since the child ran the swap.
      fs::path next = app.parent_path() / (".Quorvel-new-" + std::to_string(child) + ".app");
      EXPECT_TRUE(seal::verify(old, key.publicBytes()).ok());
      EXPECT_EQ(readFile(old / "Contents/bin/quorvel"), "#!/bin/sh\necho 1.41\n");
      EXPECT_TRUE(seal::verify(next, key.publicBytes()).ok());
      EXPECT_EQ(readFile(next / "Contents/bin/quorvel"), "#!/bin/sh\necho 1.42\n");
      continue;
    }
    EXPECT_EQ(runProgram((app / "Contents/bin/quorvel").string(), {}), 0);
    EXPECT_TRUE(seal::verify(app, key.publicBytes()).ok());
    // Step 1 is reported before the new bundle takes the path; at the later steps checked here it
    // is already there.
    EXPECT_EQ(runningVersion(), step == 1 ? "#!/bin/sh\necho 1.41\n" : "#!/bin/sh\necho 1.42\n");
  }
}

TEST_F(InstallTest, SwapCopiesABundleFromAnotherFileSystem) {
  struct stat here {}, shm {};
  // A rename cannot cross file systems, so the copying path is taken only if the two device
  // numbers differ.
  if (::stat(app.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  TempDir elsewhere;
  std::string pattern = "/dev/shm/quorvel-test-XXXXXX";
  // mkdtemp() writes the final name into the buffer it is given, so the pattern has to be a string
  // that can be changed.
  fs::path folder = ::mkdtemp(pattern.data());
  fs::path incoming = folder / "Quorvel.app";
  makeBundle(incoming, "42", "1.42");
  ASSERT_TRUE(seal::write(incoming, key.secret).ok());
  EXPECT_TRUE(swapBundles(app, incoming, app.parent_path() / ".Quorvel-old-1.app").ok());
  EXPECT_TRUE(seal::verify(app, key.publicBytes()).ok());
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
  // The source is removed after the copy, as it would be after a plain move.
  EXPECT_FALSE(fs::exists(incoming));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qv::test
