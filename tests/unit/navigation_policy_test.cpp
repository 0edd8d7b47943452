#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes.h"
#include "window/main_window_controller.h"
#include "window/navigation_policy.h"
#include "window/page_scripts.h"

namespace qv {
namespace {

using Target = NavigationAction::Target;

TEST(SafeName, CleansProposedFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b:c.txt", "a-b-c.txt"},
      {"  report.pdf \n", "report.pdf"},
      {".env", "download.env"},
      {"", "download"},
      {"   ", "download"},
      {"/x", "-x"},
      {"download", "download"},
      {"r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
      // Hostile names from the page.
      {"~x.txt", "download~x.txt"},
      {"~.bashrc", "download~.bashrc"},
      {" ~/.ssh/id", "download~-.ssh-id"},
      {"~", "download~"},
      {"a~b", "a~b"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(safeName(name), safe) << name;
}

struct PolicyFixture : ::testing::Test, test::WindowWorld {};

TEST_F(PolicyFixture, NavigationKeepsServerPagesAndInMemoryContentInside) {
  struct Case {
    std::optional<std::string> uri;
    bool download;
    Target target;
    bool link;
    NavigationPolicy expected;
  };
  const auto Allow = NavigationPolicy::Allow;
  const auto Cancel = NavigationPolicy::Cancel;
  const auto Outside = NavigationPolicy::CancelAndOpenOutside;
  const Case cases[] = {
      {std::nullopt, false, Target::MainFrame, true, Cancel},
      {"http://127.0.0.1:8123/x", true, Target::MainFrame, false, NavigationPolicy::Download},
      {"https://example.com/f.zip", true, Target::Subframe, false, NavigationPolicy::Download},
      {"http://127.0.0.1:8123/#/videos", false, Target::MainFrame, false, Allow},
      {"http://localhost:8123/", false, Target::Subframe, false, Allow},
      {"about:blank", false, Target::MainFrame, false, Allow},
      {"blob:http://127.0.0.1:8123/5c1e", false, Target::MainFrame, false, Allow},
      {"data:text/plain,hi", false, Target::Subframe, false, Allow},
      {"ABOUT:blank", false, Target::MainFrame, false, Outside},  // kept schemes compare exactly
      {"https://example.com/", false, Target::MainFrame, false, Outside},
      {"https://example.com/", false, Target::NewWindow, false, Outside},
      {"https://example.com/", false, Target::Subframe, true, Outside},
      {"https://example.com/", false, Target::Subframe, false, Cancel},
      {"http://127.0.0.1:8124/", false, Target::MainFrame, true, Outside},
      {"file:///etc/passwd", false, Target::MainFrame, true, Outside},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideNavigation(server, {c.uri, c.download, c.target, c.link}), c.expected)
        << c.uri.value_or("(none)") << " target " << static_cast<int>(c.target);
  }
}

TEST_F(PolicyFixture, OnlyKnownSchemesGoToTheDesktop) {
  MainWindowController controller{view, services()};
  for (const char* uri : {"https://example.com/", "HTTP://example.com/", "mailto:a@b.c", "tel:123",
                          "sms:1", "facetime:x", "maps:q", "file:///etc/passwd", "ftp://x/",
                          "javascript:alert(1)", "quorvel://new-login", "https://example.com/?q={a|b}#x^`"}) {
    controller.navigationRequested({uri, false, Target::MainFrame, true});
  }
  EXPECT_EQ(opener.opened,
            (std::vector<std::string>{"https://example.com/", "HTTP://example.com/", "mailto:a@b.c",
                                      "tel:123", "sms:1", "facetime:x", "maps:q",
                                      "https://example.com/?q={a|b}#x^`"}));
}

TEST(ResponsePolicy, AttachmentsAndUnshowableTypesBecomeDownloads) {
  const std::tuple<bool, std::optional<std::string>, bool, bool> cases[] = {
      {true, "attachment; filename=\"a.txt\"", true, true},
      {true, "ATTACHMENT", true, true},
      {true, "Attachment;x", true, true},
      {true, "inline", true, false},
      {true, std::nullopt, true, false},
      {true, std::nullopt, false, true},
      {false, "attachment", true, false},  // only HTTP headers count
      {true, " attachment", true, false},
  };
  for (const auto& [isHttp, disposition, canShow, download] : cases) {
    EXPECT_EQ(responseIsDownload(isHttp, disposition, canShow), download) << disposition.value_or("(none)");
  }
}

TEST_F(PolicyFixture, PopupsOpenInsideForServerPagesBlobsAndEmptyWindows) {
  MainWindowController controller{view, services()};
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"", true},
      {"about:blank", true},
      {"http://127.0.0.1:8123/page2", true},
      {"blob:http://127.0.0.1:8123/1", true},
      {"about:srcdoc", false},
      {"data:text/html,x", false},
      {"https://example.com/", false},
  };
  for (const auto& [uri, inside] : cases) {
    EXPECT_EQ(controller.popupRequested(uri), inside) << uri.value_or("(none)");
  }
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.com/"});
}

TEST_F(PolicyFixture, CameraAndMicrophoneOnlyForTheServersPages) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8123/#/", true},
      {"http://localhost:8123/", true},
      {"https://127.0.0.1:8123/", true},
      {"http://127.0.0.1:8124/", false},
      {"http://127.0.0.1/", false},
      {"https://example.com:8123/", false},
      {"about:blank", false},
  };
  for (const auto& [origin, granted] : cases) {
    EXPECT_EQ(grantsMediaCapture(server, origin), granted) << origin;
  }
}

constexpr double kCrashGap = MainWindowController::kCrashWindow + 1;

// WebKitGTK does not say which frame asks for the camera or microphone: the
// request is granted only while no frame of another origin is loaded.
TEST_F(PolicyFixture, MediaCaptureIsDeniedWhileAFrameOfAnotherOriginIsLoaded) {
  const std::pair<const char*, bool> frames[] = {
      {"http://127.0.0.1:8123/frame.html", false},
      {"blob:http://127.0.0.1:8123/5f0c", false},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"https://evil.example/", true},
      {"http://127.0.0.1:8124/", true},
      {"blob:https://evil.example/5f0c", true},
      {"data:text/html,<p>", true},
      {"", true},
  };
  MainWindowController controller{view, services()};
  for (const auto& [uri, foreign] : frames) EXPECT_EQ(controller.isForeignFrame(uri), foreign) << uri;
  EXPECT_TRUE(controller.mediaCaptureRequested("http://127.0.0.1:8123/#/", false));
  EXPECT_FALSE(controller.mediaCaptureRequested("http://127.0.0.1:8123/#/", true));
  EXPECT_FALSE(controller.mediaCaptureRequested("https://evil.example/", false));
}

struct WindowFixture : ::testing::Test, test::WindowWorld {
  WindowFixture() {
    char pattern[] = "/tmp/quorvel-window-XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~WindowFixture() override { std::filesystem::remove_all(dir); }
  std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path dir;
  MainWindowController controller{view, services()};
};

TEST_F(WindowFixture, PageFilesAreSavedWhereTheUserChose) {
  auto target = dir / "export.json";
  std::ofstream(target) << "an older and longer export";
  controller.save(" a/b:c.json\n", "{\"ok\":1}");
  EXPECT_EQ(view.proposedNames, std::vector<std::string>{"a-b-c.json"});
  std::exchange(view.pendingSave, nullptr)(target.string());
  EXPECT_EQ(read(target), "{\"ok\":1}");

  controller.save("x.txt", "x");
  std::exchange(view.pendingSave, nullptr)(std::nullopt);  // cancelled: nothing happens
  EXPECT_FALSE(std::filesystem::exists(dir / "x.txt"));
  EXPECT_TRUE(view.alerts.empty());
}

TEST_F(WindowFixture, AFailedWriteIsShownOnTheWindowOrOnItsOwn) {
  controller.save("x.txt", "x");
  view.visible = true;
  std::exchange(view.pendingSave, nullptr)((dir / "missing" / "x.txt").string());
  controller.save("y.txt", "y");
  view.visible = false;
  std::exchange(view.pendingSave, nullptr)((dir / "missing" / "y.txt").string());
  EXPECT_EQ(view.alerts, (std::vector<std::string>{
                             "Could not save x.txt | No such file or directory (sheet)",
                             "Could not save y.txt | No such file or directory (modal)"}));
}

// A download writes to a temporary beside the chosen file and replaces it
// only once complete: a failed or cancelled download keeps the old file.
TEST_F(WindowFixture, DownloadsReplaceTheChosenFileOnlyWhenComplete) {
  auto target = dir / "sample.txt";
  std::optional<std::optional<std::string>> answer;
  auto ask = [&](std::uint64_t id, const std::string& name, std::optional<std::string> chosen) {
    std::ofstream(target) << "old";
    answer.reset();
    controller.downloadNeedsDestination(id, name, [&](std::optional<std::string> p) { answer = p; });
    std::exchange(view.pendingSave, nullptr)(chosen);
    if (!answer || !*answer) return std::filesystem::path();
    std::filesystem::path temporary = **answer;
    EXPECT_EQ(temporary.parent_path(), dir);
    EXPECT_NE(temporary, target);
    std::ofstream(temporary) << "new";  // what the web view writes
    return temporary;
  };

  auto temporary = ask(7, ".env", target.string());
  EXPECT_EQ(view.proposedNames.back(), "download.env");
  EXPECT_EQ(read(target), "old") << "the old file stays while the download runs";
  EXPECT_EQ(controller.runningDownloads(), 1u);
  controller.downloadFinished(7);
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(controller.runningDownloads(), 0u);

  temporary = ask(8, "b.bin", target.string());
  controller.downloadFailed(8, "Connection lost");
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(view.alerts, std::vector<std::string>{"Could not save the file | Connection lost (modal)"});

  temporary = ask(9, "c.bin", target.string());
  controller.downloadCancelled(9);
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(controller.runningDownloads(), 0u);

  ask(10, "d.bin", std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer) << "a cancelled dialog cancels the download";
  EXPECT_EQ(controller.runningDownloads(), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporaries left";
}

// A burst of save messages opens one dialog at a time, downloads included,
// in the order they came.
TEST_F(WindowFixture, SaveDialogsQueueOneAtATime) {
  for (int i = 0; i < 300; ++i) controller.save("f" + std::to_string(i) + ".txt", "x");
  std::optional<std::optional<std::string>> answer;
  controller.downloadNeedsDestination(1, "d.bin", [&](std::optional<std::string> p) { answer = p; });
  EXPECT_EQ(view.proposedNames, std::vector<std::string>{"f0.txt"});
  std::exchange(view.pendingSave, nullptr)((dir / "f0.txt").string());
  EXPECT_EQ(view.proposedNames.size(), 2u);
  EXPECT_EQ(view.proposedNames.back(), "f1.txt");
  for (int i = 1; i < 300; ++i) std::exchange(view.pendingSave, nullptr)(std::nullopt);
  EXPECT_EQ(view.proposedNames.back(), "d.bin");
  EXPECT_FALSE(answer);
  std::exchange(view.pendingSave, nullptr)(std::nullopt);
  EXPECT_TRUE(answer);
  EXPECT_FALSE(view.pendingSave);
  EXPECT_EQ(read(dir / "f0.txt"), "x");
}

// Theme and icon messages in bursts: only the latest is applied, once the
// main loop is idle, and an unchanged tint is not applied again.
TEST_F(WindowFixture, ThemeAndIconBurstsApplyOnlyTheLatest) {
  int tints = 0;
  struct CountingView : test::FakeWindowView {
    void setTitleTint(const Rgba& colour, bool isDark) override {
      ++*count;
      FakeWindowView::setTitleTint(colour, isDark);
    }
    int* count = nullptr;
  } counted;
  counted.count = &tints;
  MainWindowController burst{counted, services()};
  EXPECT_EQ(tints, 1) << "the default tint applies at once";
  for (int i = 0; i < 2000; ++i) {
    burst.setTitleTint(nlohmann::json{{"r", i % 256}}, i % 2 == 0);
    burst.setAppIcon("<svg>" + std::to_string(i) + "</svg>");
  }
  EXPECT_EQ(tints, 1);
  EXPECT_EQ(painter.shown, "");
  clock.advance(0);
  EXPECT_EQ(tints, 2);
  EXPECT_EQ(counted.tint, (Rgba{1999 % 256 / 255.0, 0, 0, 1}));
  EXPECT_FALSE(counted.dark);
  EXPECT_EQ(painter.shown, "<svg>1999</svg>");
  EXPECT_EQ(defaults.string(DockIcon::kKey), "<svg>1999</svg>");

  burst.setTitleTint(nlohmann::json{{"r", 1999 % 256}}, false);  // the same again
  clock.advance(0);
  EXPECT_EQ(tints, 2);
}

TEST_F(WindowFixture, RepeatedWebProcessCrashesBackOffThenGiveUp) {
  int reloads = 0;
  auto crash = [&] { view.events->webProcessTerminated(true, [&] { ++reloads; }); };
  controller.show("");
  runner.finish(true);
  ASSERT_TRUE(controller.loaded());

  crash();
  EXPECT_EQ(reloads, 0) << "never from inside the crash report";
  clock.advance(0.5);
  EXPECT_EQ(reloads, 1);
  // Crashes in a row wait 1, 2 and 4 seconds before their reload.
  for (double wait : {1.0, 2.0, 4.0}) {
    crash();
    clock.advance(wait - 0.01);
    int before = reloads;
    clock.advance(0.01);
    EXPECT_EQ(reloads, before + 1) << wait;
  }
  crash();  // one more: the page is given up, with a notice instead
  clock.advance(60);
  EXPECT_EQ(reloads, 4);
  EXPECT_EQ(view.htmlLoads.back(), kStoppedHtml);
  crash();  // the notice's own web process
  clock.advance(60);
  EXPECT_EQ(reloads, 4);

  // The user shows the window: the page loads afresh, and a crash long after
  // the last one reloads at once again.
  controller.show("");
  runner.finish(true);
  EXPECT_EQ(view.uriLoads.size(), 2u);
  clock.advance(kCrashGap);
  crash();
  clock.advance(0);
  EXPECT_EQ(reloads, 5);

  // One crash reported by the main view and a pop-up that shares its web
  // process counts once; both views reload.
  clock.advance(kCrashGap);
  for (double wait : {0.5, 1.0, 2.0}) {
    view.events->webProcessTerminated(true, [&] { ++reloads; });
    view.events->webProcessTerminated(false, [&] { ++reloads; });
    clock.advance(wait);
  }
  EXPECT_EQ(reloads, 11);
  EXPECT_EQ(view.htmlLoads.size(), 2u);

  // A pop-up's crashes count too, but never replace the main page.
  clock.advance(kCrashGap);
  for (int i = 0; i < 10; ++i) {
    view.events->webProcessTerminated(false, [&] { ++reloads; });
    clock.advance(0.5);
  }
  clock.advance(60);
  EXPECT_EQ(view.htmlLoads.back(), kStoppedHtml);
  EXPECT_EQ(view.htmlLoads.size(), 2u);
}

TEST_F(WindowFixture, AFailedFirstStageRetriesTheRootAfterOneAndAHalfSeconds) {
  controller.provisionalLoadFailed(true);
  clock.advance(10);
  EXPECT_TRUE(runner.runs.empty()) << "a cancelled load is not retried";

  controller.provisionalLoadFailed(false);
  clock.advance(1.49);
  EXPECT_TRUE(runner.runs.empty());
  clock.advance(0.01);
  ASSERT_EQ(runner.runs.size(), 1u);
  EXPECT_EQ(runner.runs[0].argv.back(), "--no-open");
  runner.finish(true);
  EXPECT_EQ(view.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/"});

  controller.provisionalLoadFailed(false);
  clock.advance(1.5);
  runner.finish(false);  // the server is not running: no load
  EXPECT_EQ(view.uriLoads.size(), 1u);
}

TEST_F(WindowFixture, FinishedServerPagesShowTheUpdateBanner) {
  auto finish = [&] {
    view.scripts.clear();
    view.events->didFinishLoad();
    std::vector<std::string> banners;
    for (const auto& s : view.scripts) {
      if (s.rfind("window.__qvBanner", 0) == 0) banners.push_back(s);
    }
    return banners;
  };
  view.uri = "http://127.0.0.1:8123/#/";

  // After an update: "done" once, and the key is gone.
  defaults.set(MainWindowController::kUpdatedFromKey, "1.3");
  EXPECT_EQ(finish(), std::vector<std::string>{
                          "window.__qvBanner && window.__qvBanner({\"phase\":\"done\",\"version\":\"1.4\"})"});
  EXPECT_FALSE(defaults.get(MainWindowController::kUpdatedFromKey));
  EXPECT_TRUE(finish().empty());

  // The same version: the update did not take effect; nothing is shown.
  defaults.set(MainWindowController::kUpdatedFromKey, "1.4");
  EXPECT_TRUE(finish().empty());
  EXPECT_FALSE(defaults.get(MainWindowController::kUpdatedFromKey));

  // A ready update shows on every finished page.
  updater.record = nlohmann::json{{"version", "1.5"}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(finish(), std::vector<std::string>{"window.__qvBanner && window.__qvBanner("
                                                 "{\"fraction\":0.0,\"phase\":\"ready\",\"version\":\"1.5\"})"});
  }
}

TEST(FirstPageBanner, TheLastReportedStateShowsOnlyOnTheFirstServerPage) {
  test::WindowWorld world;
  world.updater.last = nlohmann::json{{"phase", "download"}, {"fraction", 0.5}};
  MainWindowController controller{world.view, world.services()};
  world.view.uri = "about:blank";
  world.view.events->didFinishLoad();  // the placeholder counts for nothing
  world.view.uri = "http://127.0.0.1:8123/";
  world.view.events->didFinishLoad();
  world.view.events->didFinishLoad();
  int banners = 0;
  for (const auto& s : world.view.scripts) banners += s.rfind("window.__qvBanner", 0) == 0;
  EXPECT_EQ(banners, 1);
}

}  // namespace
}  // namespace qv
