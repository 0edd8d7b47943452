/*
 * Checks how Server finds its configuration and port, which addresses it takes for its own, and
 * how it starts the launch script. The fake environment supplies variables and files, and the fake
 * runner records each command and holds it until the test calls finish(). A port is looked up in
 * steps: the folder is chosen, config.json in it is read, and 7777 is used when that gives no
 * usable number.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace qv {
namespace {

// The server is declared last because it is built from the three members above it. The tests
// change env and bundle afterwards and expect the server to see the changes.
struct ServerTest : ::testing::Test {
  test::FakeEnv env;
  test::FakeRunner runner;
  Bundle bundle{"/apps/Quorvel.app", "/apps/Quorvel.app/Contents/Resources", "", nlohmann::json::object()};
  Server server{bundle, env, runner};
};

// The first source that is a non-empty string wins. A leading ~ is expanded only in the bundle's
// value, and one naming an unknown user is left as it is.
TEST_F(ServerTest, ConfigFolderComesFromEnvironmentThenBundleThenHome) {
  struct Case {
    std::optional<std::string> envValue;
    nlohmann::json bundleValue;
    std::string expected;
  };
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
    // Both sources are cleared for each case, so that no value is left over from the one before.
    env.vars.clear();
    if (c.envValue) env.vars["FERROW_CONFIG_DIR"] = *c.envValue;
    bundle.info = nlohmann::json::object();
    if (!c.bundleValue.is_null()) bundle.info["QVConfigDir"] = c.bundleValue;
    EXPECT_EQ(server.configDir(), c.expected) << c.envValue.value_or("(unset)") << " / " << c.bundleValue;
  }
}

// What counts is the number, not how it is written: 8.123e3 is 8123 and accepted, while 8123.5 has
// a fraction and 18446744073709551615 does not fit a signed 64-bit integer. Range is not checked
// here, so -5 and 99999 come through.
TEST(ServerPortTest, ReadsAnIntegralPortAndFallsBackTo7777) {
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
  // No file exists yet, so this is the default. The same server object must then notice the file
  // added below.
  EXPECT_EQ(server.base(), "http://127.0.0.1:7777");
  env.files["/cfg/config.json"] = R"({"port": 8123, "name": "x"})";
  EXPECT_EQ(server.port(), 8123);
  EXPECT_EQ(server.base(), "http://127.0.0.1:8123");
}

TEST_F(ServerTest, TheConfigurationIsReadAgainOnlyWhenTheFileChanged) {
  env.vars["FERROW_CONFIG_DIR"] = "/cfg";
  env.files["/cfg/config.json"] = R"({"port": 8123})";
  for (int i = 0; i < 100; ++i) EXPECT_EQ(server.port(), 8123);
  EXPECT_EQ(env.reads, 1);

  // With the size unchanged, a check that compared sizes alone would go on answering 8123.
  env.files["/cfg/config.json"] = R"({"port": 8124})";  // same size, new content
  EXPECT_EQ(server.port(), 8124);
  env.vars["FERROW_CONFIG_DIR"] = "/other";  // another file: missing
  EXPECT_EQ(server.port(), 7777);
  env.vars["FERROW_CONFIG_DIR"] = "/cfg";
  EXPECT_EQ(server.port(), 8124);
  // One read served the first hundred calls. The new content, the other folder and the return to
  // the first one add only two more.
  EXPECT_EQ(env.reads, 3);

  // A file beyond the size limit is not read at all: the default port.
  env.files["/cfg/config.json"] =
      R"({"port": 8125, "pad": ")" + std::string(Server::kMaxConfigBytes, 'x') + R"("})";
  // The padding alone is as long as the limit, so the JSON around it takes the file past it. The
  // text is valid and names 8125, which shows that the size decides.
  EXPECT_EQ(server.port(), 7777);
}

// With no configuration the server's port is 7777. An address without a port does not match, even
// on the right host, and host names are compared with case. The scheme and a user name do not
// matter.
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

TEST_F(ServerTest, RunPassesTheScriptAndArgumentsAsAList) {
  env.files["/apps/Quorvel.app/Contents/Resources/launch.sh"] = "#!/bin/sh\n";
  std::optional<bool> result;
  server.run({"--restart", "--no-open"}, [&](bool ok) { result = ok; });
  // The script has only been handed to the runner at this point. The callback gets its result when
  // finish() is called.
  ASSERT_EQ(runner.runs.size(), 1u);
  EXPECT_EQ(runner.runs[0].argv,
            (std::vector<std::string>{"/bin/sh", "/apps/Quorvel.app/Contents/Resources/launch.sh",
                                      "--restart", "--no-open"}));
  runner.finish(true);
  EXPECT_EQ(result, true);

  server.launch([&](bool ok) { result = ok; });
  EXPECT_EQ(runner.runs[1].argv.back(), "--no-open");
  // Shell, script and --no-open: launch() adds that one option and nothing else.
  EXPECT_EQ(runner.runs[1].argv.size(), 3u);
}

TEST_F(ServerTest, TheFirstLaunchJoinsTheLaunchStartedAheadWhileItRuns) {
  std::vector<bool> results;
  auto record = [&](bool ok) { results.push_back(ok); };

  // Starts the script with no callback. The launch() that follows attaches its own to the run in
  // progress and receives that run's result, here a failure.
  server.launchAhead();
  server.launch(record);
  ASSERT_EQ(runner.runs.size(), 1u);  // joined, not run again
  runner.finish(false);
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
  // The launch ahead was the third run and this one is the fourth. It has not finished and the
  // third had no callback, so results still holds two entries.
  EXPECT_EQ(runner.runs.size(), 4u);
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(ServerTest, MissingScriptGivesTheShellAnEmptyPath) {
  server.launch([](bool) {});
  ASSERT_EQ(runner.runs.size(), 1u);
  // The empty path keeps its place in the list, so the shell does not take --no-open for the
  // script.
  EXPECT_EQ(runner.runs[0].argv, (std::vector<std::string>{"/bin/sh", "", "--no-open"}));
}

}  // namespace
}  // namespace qv
