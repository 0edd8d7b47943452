#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
  void SetUp() override { makeBundle(app, "41", "1.41"); }

  Updater& make(bool stage = true, const fs::path& bundle = {}) {
    Updater::Setup setup;
    setup.info = {{"QVUpdateURL", kFeed},
                  {"QVUpdatePublicKey", key.publicKey},
                  {"CFBundleVersion", "41"},
                  {"CFBundleShortVersionString", "1.41"},
                  {"CFBundleIdentifier", kBundleId}};
    setup.bundle = bundle.empty() ? app : bundle;
    setup.staging = Updater::stagingIn(dir / "cache");
    setup.transport = &transport;
    setup.host = &host;
    setup.defaults = &defaults;
    setup.post = main.poster();
    setup.swapTool = QUORVEL_SWAP_TOOL;
    updater = std::make_unique<Updater>(std::move(setup));
    if (stage) {
      auto release = makeRelease(dir.path(), key, "42", "https://updates.test/q.zip");
      transport.answers[kFeed] = {"", 200, release.feed.dump()};
      transport.answers["https://updates.test/q.zip"] = {"", 200, readFile(release.archive)};
      EXPECT_EQ(updater->checkNow(), UpdateResult::ready());
    }
    return *updater;
  }
  std::string runningVersion() const { return readFile(app / "Contents/bin/quorvel"); }

  TempDir dir;
  fs::path app = dir / "my \"apps\" it's/Quorvel.app";
  KeyPair key{dir / "secret"};
  FakeTransport transport;
  FakeMainQueue main;
  FakeInstallHost host;
  MemoryDefaults defaults;
  std::unique_ptr<Updater> updater;
};

TEST(CanInstall, Paths) {
  struct Case {
    const char* bundle;
    bool expected;
    std::function<void(FakeInstallHost&)> arrange = {};
  };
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
    struct AllThere : FakeInstallHost {
      bool isWritable(const std::string& path) const override { return !readOnly.count(path); }
    } host;
    if (c.arrange) c.arrange(host);
    EXPECT_EQ(canInstallFrom(c.bundle, host), c.expected) << c.bundle;
  }
  TempDir dir;
  fs::create_directory(dir / "Quorvel.app");
  EXPECT_TRUE(canInstallFrom((dir / "Quorvel.app").string(), LinuxInstallHost()));
  EXPECT_FALSE(canInstallFrom((dir / "Missing.app").string(), LinuxInstallHost()));
}

TEST_F(InstallTest, InPlaceSwapsRestartsTheServerAndMovesTheNumbers) {
  auto& u = make();
  auto staged = u.staged().value();
  std::optional<bool> nested;
  host.onRun = [&] {
    // The server restarts from the new bundle, while the flag keeps a
    // second installation out.
    EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
    EXPECT_TRUE(u.installing());
    nested = u.installInPlace();
  };
  EXPECT_TRUE(u.installInPlace());
  EXPECT_EQ(nested, false);
  ASSERT_EQ(host.runs.size(), 1u);
  EXPECT_EQ(host.runs[0].program, "/bin/sh");
  EXPECT_EQ(host.runs[0].args,
            (std::vector<std::string>{(app / "Contents/Resources/launch.sh").string(), "--restart", "--no-open"}));
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
  EXPECT_FALSE(seal::verify(app, key.publicBytes()));  // the whole new bundle, links included
  EXPECT_FALSE(fs::exists(app.parent_path() / ".Quorvel-old-4242.app"));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(u.build(), 42);
  EXPECT_EQ(u.version(), "1.42");
  EXPECT_FALSE(u.ready());
  EXPECT_FALSE(u.staged());
  EXPECT_FALSE(u.installing());
  EXPECT_FALSE(u.installInPlace());  // nothing staged any more
}

TEST_F(InstallTest, InPlaceRollsBackWhenTheNewBundleCannotBeMovedIn) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two moves");
    allowBundleExchange(exchange);
    auto& u = make();
    fs::remove_all(u.staged().value());
    EXPECT_FALSE(u.installInPlace());
    EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.41\n");
    EXPECT_FALSE(u.installing());
    EXPECT_TRUE(u.ready());
    EXPECT_EQ(u.build(), 41);
    EXPECT_TRUE(host.runs.empty());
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
  allowBundleExchange(true);
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
  EXPECT_FALSE(fs::exists(app.parent_path() / ".Quorvel-old-4242.app"));
}

TEST_F(InstallTest, NeitherInstallerRunsWhereTheBundleCannotBeReplaced) {
  host.readOnlyFs.insert(app.parent_path().string());
  auto& u = make();
  EXPECT_FALSE(u.canInstall());
  EXPECT_FALSE(u.installInPlace());
  EXPECT_FALSE(u.installAfterQuit());
  EXPECT_FALSE(u.installing());
  EXPECT_TRUE(host.runs.empty());
  EXPECT_TRUE(host.spawns.empty());
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.41\n");
  EXPECT_TRUE(fs::exists(u.staged().value()));
}

TEST_F(InstallTest, AfterQuitStartsTheScriptWithPathsAsArguments) {
  auto& u = make();
  ASSERT_TRUE(u.installAfterQuit());
  ASSERT_EQ(host.spawns.size(), 1u);
  EXPECT_EQ(host.spawns[0].program, "/bin/sh");
  EXPECT_EQ(host.spawns[0].args,
            (std::vector<std::string>{"-c", installScript(), "quorvel-update", "4242", app.string(),
                                      u.staged().value().string(), QUORVEL_SWAP_TOOL}));
  EXPECT_EQ(defaults.string("updatedFrom"), "1.41");
  EXPECT_TRUE(u.installing());  // the program is ending
  EXPECT_FALSE(u.installAfterQuit());
  EXPECT_FALSE(u.installInPlace());
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.41\n");
}

TEST_F(InstallTest, AfterQuitThatCannotStart) {
  host.spawnWorks = false;
  auto& u = make();
  EXPECT_FALSE(u.installAfterQuit());
  EXPECT_FALSE(u.installing());
  EXPECT_FALSE(defaults.get("updatedFrom"));
  EXPECT_FALSE(make(false).installAfterQuit());  // nothing staged
}

// The script itself, run to its end against a process that has already
// ended: it swaps, restarts the server from the new bundle and cleans up.
TEST_F(InstallTest, TheAfterQuitScriptSwapsAndRestarts) {
  auto& u = make();
  writeFile(app / "Contents/Resources/launch.sh", "#!/bin/sh\necho old >> \"$0.runs\"\n", fs::perms(0755));
  auto staged = u.staged().value();
  writeFile(staged / "Contents/Resources/launch.sh", "#!/bin/sh\necho \"new $*\" >> \"$(dirname \"$0\")/../../../runs\"\n",
            fs::perms(0755));
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  EXPECT_EQ(runProgram("/bin/sh", {"-c", installScript(), "quorvel-update", std::to_string(gone), app.string(),
                                   staged.string(), QUORVEL_SWAP_TOOL}),
            0);
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
  EXPECT_EQ(readFile(app.parent_path() / "runs"), "new --restart --no-open\n");
  for (const auto& entry : fs::directory_iterator(app.parent_path())) {
    EXPECT_TRUE(entry.path().filename() == "Quorvel.app" || entry.path().filename() == "runs") << entry.path();
  }
  // With nothing to swap in, the script stops and the program stays.
  EXPECT_EQ(runProgram("/bin/sh", {"-c", installScript(), "quorvel-update", std::to_string(gone), app.string(),
                                   staged.string(), QUORVEL_SWAP_TOOL}),
            1);
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
}

TEST(RunProgram, ExitStatus) {
  EXPECT_EQ(runProgram("/nonexistent/program", {}), -1);
  EXPECT_EQ(runProgram("/bin/sh", {"-c", "exit 3"}), 3);
  EXPECT_EQ(runProgram("/bin/sh", {"-c", "echo noise; echo more >&2"}), 0);
}

// Killed at each step, the swap leaves a complete program at its path.
TEST_F(InstallTest, SwapKilledAtEachStepLeavesAProgramAtItsPath) {
  const std::vector<std::pair<bool, int>> points = {{true, 1}, {true, 2}, {true, 3}};
  for (auto [exchange, step] : points) {
    SCOPED_TRACE("step " + std::to_string(step));
    fs::remove_all(app.parent_path());
    makeBundle(app, "41", "1.41");
    ASSERT_FALSE(seal::write(app, key.secret));
    fs::path incoming = dir / "incoming/Quorvel.app";
    fs::remove_all(incoming.parent_path());
    makeBundle(incoming, "42", "1.42");
    ASSERT_FALSE(seal::write(incoming, key.secret));

    pid_t child = fork();
    if (child == 0) {
      allowBundleExchange(exchange);
      swapBundles(app, incoming, app.parent_path() / ".Quorvel-old-1.app", [step = step](int reached) {
        if (reached == step) ::kill(::getpid(), SIGKILL);
      });
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(runProgram((app / "Contents/bin/quorvel").string(), {}), 0);
    EXPECT_FALSE(seal::verify(app, key.publicBytes()));
    EXPECT_EQ(runningVersion(), step == 1 ? "#!/bin/sh\necho 1.41\n" : "#!/bin/sh\necho 1.42\n");
  }
}

TEST_F(InstallTest, SwapCopiesABundleFromAnotherFileSystem) {
  struct stat here {}, shm {};
  if (::stat(app.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  TempDir elsewhere;
  std::string pattern = "/dev/shm/quorvel-test-XXXXXX";
  fs::path folder = ::mkdtemp(pattern.data());
  fs::path incoming = folder / "Quorvel.app";
  makeBundle(incoming, "42", "1.42");
  ASSERT_FALSE(seal::write(incoming, key.secret));
  EXPECT_TRUE(swapBundles(app, incoming, app.parent_path() / ".Quorvel-old-1.app"));
  EXPECT_FALSE(seal::verify(app, key.publicBytes()));
  EXPECT_EQ(runningVersion(), "#!/bin/sh\necho 1.42\n");
  EXPECT_FALSE(fs::exists(incoming));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qv::test
