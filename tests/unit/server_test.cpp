/*
 * Tests how the server's address is worked out, who holds its port, and how its launch script is
 * run. The fake environment supplies variables, files and the kernel's answers, and the fake
 * runner keeps each run open until finish(), so a test decides when a script ends and with what
 * result. The configuration tests go from folder to file to port to address. The socket tests
 * check the two parsers on raw input first, then portHolder(), which decides from the same two
 * kinds of input. The launch tests count runs to tell a joined launch from a new one.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "server/socket_table.h"

namespace qv {
namespace {

// The server is declared last because it is built from the other three. It sees later changes to
// them, so the tests edit the environment and the bundle after construction.
struct ServerTest : ::testing::Test {
  test::FakeEnv env;
  test::FakeRunner runner;
  Bundle bundle{"/apps/Quorvel.app", "/apps/Quorvel.app/Contents/Resources", "", nlohmann::json::object()};
  Server server{bundle, env, runner};
};

TEST_F(ServerTest, ConfigFolderComesFromEnvironmentThenBundleThenHome) {
  struct Case {
    std::optional<std::string> envValue;
    nlohmann::json bundleValue;
    std::string expected;
  };
  // The first usable value wins: environment, then bundle, then the folder under home. An empty
  // string counts as unset in both places. A leading tilde is expanded only in the bundle's value,
  // so the same "~/x" gives two different results, and the name of an unknown user leaves the path
  // as written.
  const Case cases[] = {
      {std::nullopt, nullptr, "/home/ada/.config/ferrow"},
      {"", nullptr, "/home/ada/.config/ferrow"},
      {"", "/srv/ferrow", "/srv/ferrow"},
      {"/etc/f", "/srv/ferrow", "/etc/f"},
      {"~/x", nullptr, "~/x"},  // the environment is taken as written
      {std::nullopt, "~/x", "/home/ada/x"},
      {std::nullopt, "~", "/home/ada"},
      {std::nullopt, "~bob/cfg", "/home/bob/cfg"},
      {std::nullopt, "~nobody/cfg", "~nobody/cfg"},
      {std::nullopt, "", "/home/ada/.config/ferrow"},
      {std::nullopt, 42, "/home/ada/.config/ferrow"},  // not a string: ignored
      {" ", nullptr, " "},  // white space is not empty
  };
  for (const auto& c : cases) {
    env.vars.clear();
    if (c.envValue) env.vars["FERROW_CONFIG_DIR"] = *c.envValue;
    bundle.info = nlohmann::json::object();
    // A null case leaves the key out altogether, which is different from storing a null under it.
    if (!c.bundleValue.is_null()) bundle.info["QVConfigDir"] = c.bundleValue;
    EXPECT_EQ(server.configDir(), c.expected) << c.envValue.value_or("(unset)") << " / " << c.bundleValue;
  }
}

TEST(ServerPortTest, ReadsAnIntegralPortAndFallsBackTo7777) {
  // The value counts, not its spelling: 8123.0 and 8.123e3 are both 8123, while 8123.5 is not
  // whole and falls back. No port range is applied here, so -5 and 99999 pass, but a number too
  // large for the signed 64-bit result gives 7777. So do a wrong type, a missing key, an array at
  // the top, broken JSON and a missing file.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {R"({"port": 8123})", 8123},
      {R"({"port": 8123.0})", 8123},
      {R"({"port": 8.123e3})", 8123},
      {R"({"port": -5})", -5},  // passed on unchecked
      {R"({"port": 99999})", 99999},
      {R"({"port": "8123"})", 7777},
      {R"({"port": 8123.5})", 7777},
      {R"({"port": null})", 7777},
      {R"({"port": true})", 7777},
      {R"({"port": 18446744073709551615})", 7777},
      {R"({"port": 1e300})", 7777},
      {R"({"other": 1})", 7777},
      {R"([8123])", 7777},
      {"{port: 8123}", 7777},
      {"", 7777},
      {std::nullopt, 7777},
  };
  for (const auto& [text, port] : cases) {
    EXPECT_EQ(Server::portFromConfig(text), port) << text.value_or("(missing)");
  }
}

TEST_F(ServerTest, BaseAndPortReadTheConfigurationAtEachUse) {
  env.vars["FERROW_CONFIG_DIR"] = "/cfg";
  // There is no file yet, hence the default; the file added next is picked up by the same server
  // object.
  EXPECT_EQ(server.base(), "http://127.0.0.1:7777");
  env.files["/cfg/config.json"] = R"({"port": 8123, "name": "x"})";
  EXPECT_EQ(server.port(), 8123);
  EXPECT_EQ(server.base(), "http://127.0.0.1:8123");
}

TEST_F(ServerTest, TheConfigurationIsReadAgainOnlyWhenTheFileChanged) {
  env.vars["FERROW_CONFIG_DIR"] = "/cfg";
  env.files["/cfg/config.json"] = R"({"port": 8123})";
  for (int i = 0; i < 100; ++i) EXPECT_EQ(server.port(), 8123);
  // A hundred calls cost one read, so the port can be asked for freely.
  EXPECT_EQ(env.reads, 1);

  // Both texts have the same length, so a check of the size alone would miss the change and keep
  // answering 8123.
  env.files["/cfg/config.json"] = R"({"port": 8124})";  // same size, new content
  EXPECT_EQ(server.port(), 8124);
  env.vars["FERROW_CONFIG_DIR"] = "/other";  // another file: missing
  EXPECT_EQ(server.port(), 7777);
  env.vars["FERROW_CONFIG_DIR"] = "/cfg";
  EXPECT_EQ(server.port(), 8124);
  // The first content and the changed one took two reads; going to the missing file and back added
  // only one more.
  EXPECT_EQ(env.reads, 3);

  // A file beyond the size limit is not read at all: the default port.
  env.files["/cfg/config.json"] =
      R"({"port": 8125, "pad": ")" + std::string(Server::kMaxConfigBytes, 'x') + R"("})";
  // The text is valid JSON that names port 8125, so 7777 shows that its size alone ruled it out.
  EXPECT_EQ(server.port(), 7777);
}

TEST_F(ServerTest, IsOursNeedsTheLoopbackHostAndTheExplicitServerPort) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:7777/#/videos", true},
      {"http://localhost:7777", true},
      {"https://localhost:7777/x", true},
      {"ws://127.0.0.1:7777", true},
      {"http://user@127.0.0.1:7777/", true},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:7778/", false},
      {"http://[::1]:7777/", false},
      {"http://LOCALHOST:7777/", false},
      {"http://example.com:7777/", false},
      {"about:blank", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& [address, ours] : cases) EXPECT_EQ(server.isOurs(address), ours) << address;
}

TEST(SocketTableTest, ListsTheOwnersOfListenersThatAConnectionTo127001MayReach) {
  using test::socketLine;
  const std::string v6Any(32, '0');
  const std::string v6Mapped127 = "0000000000000000FFFF00000100007F";
  const std::string v6MappedAny = "0000000000000000FFFF000000000000";
  const std::string v6Loopback = "00000000000000000000000001000000";  // ::1
  struct Case {
    std::string line;
    std::vector<std::uint32_t> uids;
  };
  const Case cases[] = {
      // As this machine's kernel writes it, trailing blanks and all.
      {"   0: 0100007F:1FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 "
       "164584 1 00000000ae8f40e2 100 0 0 10 0                    \n",
       {1001}},
      {socketLine("00000000", 8123, 7), {7}},        // 0.0.0.0
      {socketLine(v6Any, 8123, 8), {8}},             // [::], dual-stack
      {socketLine(v6Mapped127, 8123, 9), {9}},       // [::ffff:127.0.0.1]
      {socketLine(v6MappedAny, 8123, 10), {10}},     // [::ffff:0.0.0.0]
      {socketLine(v6Loopback, 8123, 11), {}},        // ::1 takes no IPv4 connection
      {socketLine("0101007F", 8123, 12), {}},        // 127.0.1.1
      {socketLine("0100007F", 8124, 13), {}},        // another port
      {socketLine("0100007F", 8123, 14, "01"), {}},  // an established connection
      {socketLine("0100007F", 8123, 15, "06"), {}},  // time-wait
      // Cut, malformed or hostile lines are skipped, never misread.
      {"   0: 0100007F:1FBB 00000000:0000 0A\n", {}},
      {"   0: 0100007F:1FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000 -1 0 1\n", {}},
      {"   0: 0100007F:1FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000 99999999999 0 "
       "1\n",
       {}},
      {"   0: 0100007G:1FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000 5 0 1\n", {}},
      {"   0: 0100007F:01FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000 5 0 1\n", {}},
      {"   0: 0100007F1FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000 5 0 1\n", {}},
      {"   x: 0100007F:1FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000 5 0 1\n", {}},
      {test::kSocketTableHeader, {}},
      {"", {}},
      {std::string("\0\n\n  \t \n", 6), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackListeners(c.line, 8123), c.uids) << c.line;
  // The lines of a whole table, in their order; the last one without its newline.
  std::string table = std::string(test::kSocketTableHeader) + socketLine("0100007F", 8123, 3) +
                      socketLine("0100007F", 80, 4) + socketLine("00000000", 8123, 5);
  // The last line loses its newline and must still be read. The port 80 line between the two
  // matches is left out, which gives 3 and 5.
  table.pop_back();
  EXPECT_EQ(loopbackListeners(table, 8123), (std::vector<std::uint32_t>{3, 5}));
}

TEST(SocketTableTest, ReadsTheKernelsDiagAnswerOnlyWhenItIsWhole) {
  using test::diagDone;
  using test::diagMessage;
  // Here the addresses are raw bytes in network order, not the hex words of the table. The
  // families passed below are Linux's numbers, 2 for IPv4 and 10 for IPv6.
  const std::vector<unsigned char> loopback{127, 0, 0, 1}, any{0, 0, 0, 0}, other{127, 0, 1, 1};
  const std::vector<unsigned char> v6Any(16, 0);
  const std::vector<unsigned char> v6Mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::vector<unsigned char> v6Loopback(16, 0);
  v6Loopback[15] = 1;
  using Uids = std::optional<std::vector<std::uint32_t>>;
  // An empty list and no value mean different things. An answer closed by its done message is
  // complete, even with no listener in it. One without that ending, with an error or with a wrong
  // length gives no value, even if good entries came before, because a partial list could hide
  // another user's listener.
  const std::pair<std::string, Uids> cases[] = {
      {diagMessage(2, loopback, 8123, 1001) + diagMessage(2, any, 8123, 1002) + diagDone(),
       std::vector<std::uint32_t>{1001, 1002}},
      {diagMessage(10, v6Any, 8123, 7) + diagMessage(10, v6Mapped, 8123, 8) + diagDone(),
       std::vector<std::uint32_t>{7, 8}},
      // Not reached by a connection to 127.0.0.1:8123.
      {diagMessage(10, v6Loopback, 8123, 1) + diagMessage(2, other, 8123, 2) +
           diagMessage(2, loopback, 8124, 3) + diagMessage(2, loopback, 8123, 4, 1) + diagDone(),
       std::vector<std::uint32_t>{}},
      {diagDone(), std::vector<std::uint32_t>{}},
      // Cut short, an error answer, a length that lies, nothing at all.
      {diagMessage(2, loopback, 8123, 1001), std::nullopt},
      {diagMessage(2, loopback, 8123, 1001) + diagDone().substr(0, 10), std::nullopt},
      {diagMessage(0, {}, 0, 0, 0, 2) + diagDone(), std::nullopt},
      {diagMessage(2, loopback, 8123, 1001).substr(0, 40) + diagDone(), std::nullopt},
      {std::string("\xff\xff\xff\xff", 4) + diagDone().substr(4), std::nullopt},
      {std::string(16, '\0') + diagDone(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [reply, uids] : cases) EXPECT_EQ(loopbackListenersOfDiag(reply, 8123), uids);
}

TEST_F(ServerTest, ThePortIsOursOnlyWhenEveryListenerThatMayTakeTheConnectionIsOurs) {
  using Kind = Server::PortHolder::Kind;
  const std::string header = test::kSocketTableHeader;
  struct Case {
    std::optional<std::string> tcp, tcp6;
    Kind kind;
    std::uint32_t uid;
  };
  // User id 1000 stands for ourselves. The IPv6 table may be missing, as in the first case, but
  // without the IPv4 table the answer is unknown. The uid is filled in only for another user, so a
  // 0 means root in the mixed case and nothing in the others.
  const Case cases[] = {
      {header + test::socketLine("0100007F", 7777, 1000), std::nullopt, Kind::us, 0},
      {header, header + test::socketLine(std::string(32, '0'), 7777, 1000), Kind::us, 0},
      {header, header, Kind::nobody, 0},
      {header + test::socketLine("0100007F", 7778, 1001), header, Kind::nobody, 0},
      {header + test::socketLine("0100007F", 7777, 1001), header, Kind::anotherUser, 1001},
      // Ours on 127.0.0.1, another user's on the IPv6 wildcard: either may answer.
      {header + test::socketLine("0100007F", 7777, 1000),
       header + test::socketLine(std::string(32, '0'), 7777, 0), Kind::anotherUser, 0},
      {std::nullopt, header, Kind::unknown, 0},
  };
  for (const auto& c : cases) {
    // The tables of the previous case are removed first, so that an unset one is really a missing
    // file.
    env.files.erase("/proc/net/tcp");
    env.files.erase("/proc/net/tcp6");
    if (c.tcp) env.files["/proc/net/tcp"] = *c.tcp;
    if (c.tcp6) env.files["/proc/net/tcp6"] = *c.tcp6;
    auto holder = server.portHolder();
    EXPECT_EQ(holder.kind, c.kind) << c.tcp.value_or("(none)") << c.tcp6.value_or("(none)");
    EXPECT_EQ(holder.uid, c.uid);
    // A free port may be loaded as well as our own; unknown is refused just like another user.
    EXPECT_EQ(Server::mayLoad(holder), c.kind == Kind::us || c.kind == Kind::nobody);
  }
  // The message has to name both the other user's id and the configuration file in which the port
  // can be changed.
  EXPECT_NE(server.notOursText({Kind::anotherUser, 1001}).find("user id 1001"), std::string::npos);
  EXPECT_NE(
      server.notOursText({Kind::anotherUser, 1001}).find("/home/ada/.config/ferrow/config.json"),
      std::string::npos);
  // The kernel's answer comes first; its tables stand in only where it cannot be asked.
  env.files.erase("/proc/net/tcp");
  const std::vector<unsigned char> loopback{127, 0, 0, 1};
  // With the IPv4 table gone, the tables alone would give unknown, so this result can only come
  // from the kernel's answers.
  env.diag[0] = test::diagMessage(2, loopback, 7777, 1001) + test::diagDone();
  env.diag[1] = test::diagDone();
  EXPECT_EQ(server.portHolder().kind, Kind::anotherUser);
  env.diag[0] = test::diagMessage(2, loopback, 7777, 1000) + test::diagDone();
  EXPECT_EQ(server.portHolder().kind, Kind::us);
  // One cut answer spoils the pair: the other is whole and names our own id, yet it is not used on
  // its own.
  env.diag[1] = test::diagDone().substr(0, 8);
  EXPECT_EQ(server.portHolder().kind, Kind::unknown) << "a cut answer, and no table";
  // The table now decides alone. It names 1001 while the whole answer still names 1000, and
  // another user is reported.
  env.files["/proc/net/tcp"] = header + test::socketLine("0100007F", 7777, 1001);
  EXPECT_EQ(server.portHolder().kind, Kind::anotherUser);

  // A port that nothing can listen on: the load fails as it did before.
  env.files["/home/ada/.config/ferrow/config.json"] = R"({"port": 70000})";
  // 70000 is above 65535, the highest port, so the listeners still set up for 7777 do not matter.
  EXPECT_EQ(server.portHolder().kind, Kind::nobody);
}

TEST_F(ServerTest, RunPassesTheScriptAndArgumentsAsAList) {
  env.files["/apps/Quorvel.app/Contents/Resources/launch.sh"] = "#!/bin/sh\n";
  std::optional<bool> result;
  server.run({"--restart", "--no-open"}, [&](bool ok) { result = ok; });
  ASSERT_EQ(runner.runs.size(), 1u);
  // Each argument stays an item of its own after the script's path, so the shell does not split or
  // expand it.
  EXPECT_EQ(runner.runs[0].argv,
            (std::vector<std::string>{"/bin/sh", "/apps/Quorvel.app/Contents/Resources/launch.sh",
                                      "--restart", "--no-open"}));
  runner.finish(true);
  EXPECT_EQ(result, true);

  // No launch was started ahead, so this is a run of its own, with --no-open as the only argument
  // after the shell and the script.
  server.launch([&](bool ok) { result = ok; });
  EXPECT_EQ(runner.runs[1].argv.back(), "--no-open");
  EXPECT_EQ(runner.runs[1].argv.size(), 3u);
}

TEST_F(ServerTest, TheFirstLaunchJoinsTheLaunchStartedAheadWhileItRuns) {
  std::vector<bool> results;
  auto record = [&](bool ok) { results.push_back(ok); };

  server.launchAhead();
  server.launch(record);
  ASSERT_EQ(runner.runs.size(), 1u);  // joined, not run again
  runner.finish(false);
  // A joined launch gets the result of the run it joined, failure included.
  EXPECT_EQ(results, std::vector<bool>{false});

  // Only the first launch joins: the next one runs the script.
  server.launch(record);
  EXPECT_EQ(runner.runs.size(), 2u);
  runner.finish(true);
  EXPECT_EQ(results, (std::vector<bool>{false, true}));

  // A launch ahead that has ended is not reused: the server may have gone.
  server.launchAhead();
  runner.finish(true);
  server.launch(record);
  // The four runs are the first launch ahead, the second launch, the second launch ahead and this
  // one. It has not finished yet, so there are still only two results.
  EXPECT_EQ(runner.runs.size(), 4u);
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(ServerTest, TheFirstLaunchJoinsTheScriptThatTheExecutableStartedAhead) {
  std::vector<bool> results;
  auto record = [&](bool ok) { results.push_back(ok); };
  const std::string script = "/apps/Quorvel.app/Contents/Resources/launch.sh";
  env.files[script] = "#!/bin/sh\n";

  // Process 42 is already running, so it is adopted as run 0 and not started; its output arrives
  // on descriptor 7. The run carries the same command as one the server starts itself, which lets
  // launch() join it.
  server.launchAhead({{.pid = 42, .output = 7}, script});
  ASSERT_EQ(runner.adopted, (std::vector<std::pair<std::size_t, int>>{{0, 42}}));
  EXPECT_EQ(runner.runs[0].argv, (std::vector<std::string>{"/bin/sh", script, "--no-open"}));
  server.launch(record);
  EXPECT_EQ(runner.runs.size(), 1u) << "joined, not run again";
  runner.finish(true);
  EXPECT_EQ(results, std::vector<bool>{true});

  // A script that is not the bundle's own is watched to its end, and the
  // first launch waits for the bundle's, started then.
  results.clear();
  server.launchAhead({{.pid = 43, .output = 8}, "/elsewhere/launch.sh"});
  // Two runs were added at once: run 1 is the adopted process 43, and run 2 is the bundle's own
  // script, started without waiting for run 1 to end.
  ASSERT_EQ(runner.runs.size(), 3u);
  EXPECT_EQ(runner.adopted.back(), (std::pair<std::size_t, int>{1, 43}));
  EXPECT_EQ(runner.runs[2].argv, (std::vector<std::string>{"/bin/sh", script, "--no-open"}));
  server.launch(record);
  EXPECT_EQ(runner.runs.size(), 3u);
  runner.finish(true);  // the other script's end tells nothing
  EXPECT_TRUE(results.empty());
  // This ends run 2, the one that the launch joined, so its failure is what gets reported.
  runner.finish(false);
  EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(ServerTest, MissingScriptGivesTheShellAnEmptyPath) {
  // No script file was set up. The run is made all the same, with an empty path that keeps its
  // place in the list, so that --no-open is not taken for the script.
  server.launch([](bool) {});
  ASSERT_EQ(runner.runs.size(), 1u);
  EXPECT_EQ(runner.runs[0].argv, (std::vector<std::string>{"/bin/sh", "", "--no-open"}));
}

}  // namespace
}  // namespace qv
