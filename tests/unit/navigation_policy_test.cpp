/*
 * Runs tables of page-supplied input through the rules that decide what the window may show, save,
 * open or grant, and compares each outcome with the expected one. File names, navigations,
 * responses and capture origins go straight to free functions that return a verdict. Popups,
 * frames and links to the outside go through a MainWindowController built on fakes, where the
 * effect shows in the return value or in the list of addresses the fake opener received. The local
 * server's origin, on port 8123 here, is the dividing line for most of these decisions.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "window/main_window_controller.h"
#include "window/navigation_policy.h"
#include "window/page_scripts.h"

namespace qv {
namespace {

using Target = NavigationAction::Target;

// The rows fix the order of the steps: trim white space, turn slashes and colons into hyphens,
// then put "download" in front of a name that is empty or starts with a dot or tilde. " ~/.ssh/id"
// is trimmed to "~/.ssh/id", becomes "~-.ssh-id" and ends as "download~-.ssh-id". Without the trim
// first, the leading space would hide the tilde. A tilde further in, as in "a~b", stays.
TEST(SafeNameTest, CleansProposedFileNames) {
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

// GoogleTest builds a new fixture for each test, so the opener's list starts empty and a test can
// compare it as a whole.
struct NavigationPolicyTest : ::testing::Test, test::WindowWorld {};

// The download flag wins over origin and target, so a foreign file in a subframe is still
// downloaded. A foreign page in a subframe is cancelled silently unless a link click caused it,
// which keeps embedded content from launching the browser by itself. Port 8124 on the same host
// already counts as foreign.
TEST_F(NavigationPolicyTest, NavigationKeepsServerPagesAndInMemoryContentInside) {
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

TEST_F(NavigationPolicyTest, OnlyKnownSchemesGoToTheDesktop) {
  MainWindowController controller{view, services()};
  for (const char* uri : {"https://example.com/", "HTTP://example.com/", "mailto:a@b.c", "tel:123",
                          "sms:1", "facetime:x", "maps:q", "file:///etc/passwd", "ftp://x/",
                          "javascript:alert(1)", "quorvel://new-login", "https://example.com/?q={a|b}#x^`"}) {
    // A clicked main-frame link that is no download gets past the rule for subframes, so the
    // scheme alone decides here.
    controller.navigationRequested({uri, false, Target::MainFrame, true});
  }
  // Order and spelling are compared too: the upper-case scheme is accepted as it is, and the
  // braces, bar and caret arrive unescaped.
  EXPECT_EQ(opener.opened,
            (std::vector<std::string>{"https://example.com/", "HTTP://example.com/", "mailto:a@b.c",
                                      "tel:123", "sms:1", "facetime:x", "maps:q",
                                      "https://example.com/?q={a|b}#x^`"}));
}

// The word is matched at the very start of the header without regard to case, so a leading space
// defeats it. A type that cannot be shown becomes a download even with no header at all.
TEST(ResponsePolicyTest, AttachmentsAndUnshowableTypesBecomeDownloads) {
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

// Popups are judged more strictly than navigations: a data address may load in a frame but gets no
// window of its own.
TEST_F(NavigationPolicyTest, PopupsOpenInsideForServerPagesBlobsAndEmptyWindows) {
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
  // A refused popup is not always handed on: about:srcdoc and the data address are dropped, and
  // just the web address goes to the browser.
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.com/"});
}

// Host and port must match, while the scheme may differ, as the https row shows. An address
// without a port means port 80 for http, so it does not match 8123. about:blank may be navigated
// to but gets no devices.
TEST_F(NavigationPolicyTest, CameraAndMicrophoneOnlyForTheServersPages) {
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

// WebKitGTK does not say which frame asks for the camera or microphone: the
// request is granted only while no frame of another origin is loaded.
TEST_F(NavigationPolicyTest, MediaCaptureIsDeniedWhileAFrameOfAnotherOriginIsLoaded) {
  // The flag says whether the frame counts as foreign. A blob address is judged by the origin
  // inside it, and an empty address counts as foreign, so an unknown frame blocks capture instead
  // of allowing it.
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
  // The second argument says whether a foreign frame is loaded. Both conditions must hold: the
  // asking origin is the server's and no foreign frame is present.
  EXPECT_TRUE(controller.mediaCaptureRequested("http://127.0.0.1:8123/#/", false));
  EXPECT_FALSE(controller.mediaCaptureRequested("http://127.0.0.1:8123/#/", true));
  EXPECT_FALSE(controller.mediaCaptureRequested("https://evil.example/", false));
}

}  // namespace
}  // namespace qv
