#pragma once

// Fixtures for the updater's tests: real bundles, keys, archives and feeds in
// a temporary folder, made with the publisher's own code.

#include <sodium.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes.h"
#include "publish.h"
#include "update/install_host.h"
#include "update/seal.h"
#include "update/transport.h"
#include "update/updater.h"
#include "window/page_scripts.h"

namespace qv::test {

namespace fs = std::filesystem;

inline constexpr const char* kBundleId = "local.quorvel.Quorvel";

// A file that is missing or cannot be opened reads as an empty string, so a test that cares about
// the difference must check for existence.
inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void writeFile(const fs::path& file, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  // Set last: the temporary stream is closed by the end of the statement above, so even a
  // read-only mode cannot get in the way of the writing.
  fs::permissions(file, mode);
}

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
    // mkdtemp() replaces the six X's in place, which is why the pattern is a modifiable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The form with an error code does not throw for a file that cannot be removed, which matters
    // in a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// An Ed25519 key pair, the secret kept in a file as the publisher writes it.
struct KeyPair {
  fs::path secretFile;
  std::string secret;     // 64 raw bytes
  std::string publicKey;  // Base64

  explicit KeyPair(const fs::path& file) : secretFile(file) {
    EXPECT_FALSE(publish::keygen(file, publicKey));
    EXPECT_FALSE(publish::readSecretKey(file, secret));
  }
  // An Ed25519 secret key in libsodium's form is the 32-byte seed followed by the 32-byte public
  // key, so the second half is the public key.
  std::string publicBytes() const { return secret.substr(32); }
};

// The values go into the XML unescaped, so pass only text without characters such as < and &.
// Without a public key its entry is left out altogether, not written empty.
inline std::string infoPlist(const std::string& id, const std::string& build, const std::string& version,
                             const std::string& publicKey = "") {
  std::string key = publicKey.empty() ? "" : "  <key>QVUpdatePublicKey</key><string>" + publicKey + "</string>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + key +
         "  <key>CFBundleIdentifier</key><string>" + id + "</string>\n"
         "  <key>CFBundleVersion</key><string>" + build + "</string>\n"
         "  <key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
         "</dict>\n</plist>\n";
}

// A small bundle: its program prints the version, launch.sh records its runs.
inline void makeBundle(const fs::path& app, const std::string& build, const std::string& version,
                       const std::string& id = kBundleId, const std::string& publicKey = "") {
  writeFile(app / "Contents" / "Info.plist", infoPlist(id, build, version, publicKey));
  writeFile(app / "Contents" / "bin" / "quorvel", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
  writeFile(app / "Contents" / "Resources" / "launch.sh", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  // The link target is relative, so it still points to bin after the bundle is archived and
  // unpacked elsewhere. Creating it throws if the link exists, so a bundle must be made in a fresh
  // place.
  fs::create_directory_symlink("bin", app / "Contents" / "current");
}

// Seals, archives and describes in a feed answer a bundle of the given build.
struct Release {
  fs::path archive;
  nlohmann::json feed;
};

// The build must be a number, as std::stoll reads it for the feed: "7" gives version "1.7" and
// notes "Notes 7". The two hooks differ in when they run: changes made by beforeSeal are covered
// by the seal, while those made by alter come after it and no longer match it.
inline Release makeRelease(const fs::path& work, const KeyPair& key, const std::string& build,
                           const std::string& url = "https://updates.test/q.zip",
                           const std::function<void(const fs::path&)>& alter = {},
                           const std::string& id = kBundleId,
                           const std::function<void(const fs::path&)>& beforeSeal = {}) {
  fs::path app = work / ("release-" + build) / "Quorvel.app";
  // Lets a test make the same build twice, as makeBundle() cannot write over an earlier one.
  fs::remove_all(app.parent_path());
  makeBundle(app, build, "1." + build, id);
  if (beforeSeal) beforeSeal(app);
  EXPECT_TRUE(seal::write(app, key.secret).ok());
  if (alter) alter(app);
  Release release;
  release.archive = work / ("release-" + build + ".zip");
  // Archived after alter has run, so the feed describes the altered archive correctly and only the
  // seal inside disagrees.
  EXPECT_FALSE(publish::archive(app, release.archive));
  publish::FeedFields fields{std::stoll(build), "1." + build, "Notes " + build, url};
  std::string json;
  EXPECT_FALSE(publish::feed(release.archive, key.secretFile, fields, json));
  release.feed = nlohmann::json::parse(json);
  return release;
}

// A failed check of the updater's own, as the updater makes it.
inline UpdateResult failedAs(UpdateFailure code, std::string message) {
  return UpdateResult::failed(updateError(code, std::move(message)));
}

// A failed check told as `message`, whatever its error's domain and code.
inline ::testing::AssertionResult failedWith(const UpdateResult& result,
                                             const std::string& message) {
  if (result.kind == UpdateResult::Kind::failed && result.error.message == message)
    return ::testing::AssertionSuccess();
  std::ostringstream told;
  PrintTo(result, &told);
  return ::testing::AssertionFailure() << told.str() << ", not failed(\"" << message << "\")";
}

// Answers requests from a table, by address.
class FakeTransport : public Transport {
 public:
  struct Answer {
    std::string error;
    long status = 200;
    std::string body;
    bool timedOut = false;  // with an error: the request's time-out struck
  };
  // As the real transport does: an answer beyond the request's limit is
  // abandoned, and so is a download whose progress callback says stop.
  // `onGet` runs on the updater's thread with the request in `requests`.
  Result<HttpReply> get(const net::Request& request, const std::atomic<bool>* cancel) override {
    requests.push_back(request);
    cancels.push_back(cancel);
    if (onGet) onGet();
    auto& a = answerFor(request.url);
    if (request.maxBytes && a.body.size() > request.maxBytes) return tooLarge();
    if (!a.error.empty()) return failure(a);
    return HttpReply{a.status, a.body};
  }
  Result<HttpReply> download(const net::Request& request, int fd, const Progress& progress,
                             const std::atomic<bool>* cancel) override {
    requests.push_back(request);
    cancels.push_back(cancel);
    auto& a = answerFor(request.url);
    if (!a.error.empty()) return failure(a);
    if (request.maxBytes && a.body.size() > request.maxBytes) return tooLarge();
    // Delivered in many small pieces, as a network would.
    std::int64_t total = static_cast<std::int64_t>(a.body.size());
    std::int64_t step = std::max<std::int64_t>(1, total / 997);
    for (std::int64_t done = 0; done < total; done += step) {
      auto n = std::min(step, total - done);
      EXPECT_EQ(::write(fd, a.body.data() + done, static_cast<size_t>(n)), n);
      if (!progress(done + n, total)) return Error{net::kErrorDomain, 42, "Callback aborted"};
    }
    return HttpReply{a.status, {}};
  }
  static Error tooLarge() {
    return Error{net::kErrorDomain, net::Error::kTooLarge, "The answer is too large"};
  }
  // libcurl's code for a host it cannot resolve stands for any failure but a
  // time-out.
  static Error failure(const Answer& a) {
    return Error{net::kErrorDomain, a.timedOut ? net::Error::kTimedOut : 6, a.error};
  }
  Answer& answerFor(const std::string& url) {
    for (auto& [prefix, answer] : answers) {
      if (url.rfind(prefix, 0) == 0) return answer;
    }
    static Answer missing{"Could not resolve host", 0, {}};
    return missing;
  }
  std::map<std::string, Answer> answers;
  std::vector<net::Request> requests;
  std::vector<const std::atomic<bool>*> cancels;  // each request's
  std::function<void()> onGet;
};

// The user interface as the updater's tests see it: each event as the
// banner state it becomes, each staged record, and the order of it all.
struct RecordedEvents : UpdateEvents {
  void downloadProgressed(const UpdateOffer& offer, double fraction) override {
    report({UpdatePhase::download, fraction, offer, std::nullopt, std::nullopt});
  }
  void verificationStarted(const UpdateOffer& offer) override {
    report({UpdatePhase::verify, 0.0, offer, std::nullopt, std::nullopt});
  }
  void checkFailed(const UpdateOffer& offer, const Error& error) override {
    failures.push_back(error);
    report({UpdatePhase::failed, 0.0, offer, std::nullopt, error.message});
  }
  void updateReady(const UpdateOffer& offer) override {
    report({UpdatePhase::ready, 0.0, offer, std::nullopt, std::nullopt});
    readies.push_back({{"version", offer.version}, {"build", offer.build}, {"notes", offer.notes}});
  }
  void report(const UpdateBanner& state) {
    reports.push_back(bannerState(state));
    log.push_back(reports.back()["phase"]);
  }

  std::vector<nlohmann::json> reports;
  std::vector<nlohmann::json> readies;
  std::vector<std::string> log;
  std::vector<Error> failures;  // each failed event's error, whole
};

// The system as the installers see it: real files, recorded programs.
class FakeInstallHost : public InstallHost {
 public:
  bool isWritable(const std::string& path) const override {
    return !readOnly.count(path) && ::access(path.c_str(), F_OK) == 0;
  }
  bool onReadOnlyFileSystem(const std::string& path) const override { return readOnlyFs.count(path) > 0; }
  std::optional<std::string> getenv(const std::string& name) const override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  bool spawnDetached(const std::string& program, const std::vector<std::string>& args) override {
    spawns.push_back({program, args});
    return spawnWorks;
  }
  // The in-place installation asks right before its swap.
  long processId() const override {
    if (onProcessId) onProcessId();
    return 4242;
  }

  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  std::set<std::string> readOnly;
  std::set<std::string> readOnlyFs;
  std::map<std::string, std::string> env;
  std::vector<Run> spawns;
  bool spawnWorks = true;
  std::function<void()> onProcessId;
};

}  // namespace qv::test
