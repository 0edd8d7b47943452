// Unpacking on its own: archives whose links reach out only when followed
// through one another. The folder around the target stands for everything
// outside it and must come through untouched.

#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "publish.h"
#include "update/unpack.h"
#include "update_fixtures.h"

namespace qv::test {
namespace {

class UnpackTest : public ::testing::Test {
 protected:
  // The target is work/x; work/outside and work itself are outside it.
  UnpackTest() { fs::create_directories(dir / "work" / "outside"); }

  Status unpack(const std::function<void(publish::ZipWriter&)>& entries) {
    fs::path zip = dir / "a.zip";
    {
      publish::ZipWriter writer(zip);
      entries(writer);
      EXPECT_FALSE(writer.close());
    }
    return unpackZip(readFile(zip), target());
  }
  fs::path target() const { return dir / "work" / "x"; }
  unsigned mode(const fs::path& path) const {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  TempDir dir;
};

// Q/here is Q itself, so Q/a/out, "../here/../..", is work: each target
// reads as inside on its own.
void climbingLinks(publish::ZipWriter& z) {
  EXPECT_FALSE(z.folder("Q/a/"));
  EXPECT_FALSE(z.link("Q/here", "."));
  EXPECT_FALSE(z.link("Q/a/out", "../here/../.."));
}

TEST_F(UnpackTest, NothingIsWrittenThroughOrOntoALinkThatClimbsOut) {
  unsigned before = mode(dir / "work");
  struct Case {
    const char* name;
    std::function<void(publish::ZipWriter&)> then;
  };
  const Case cases[] = {
      {"a file below the link",
       [](auto& z) { EXPECT_FALSE(z.file("Q/a/out/outside/pwned.txt", "gotcha")); }},
      // Refused before libarchive decides whether it replaces the link or
      // takes it for the folder.
      {"a folder entry where the link is", [](auto& z) { EXPECT_FALSE(z.folder("Q/a/out/", 0777)); }},
      {"only the links", [](auto&) {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "work" / "outside");
    fs::create_directory(dir / "work" / "outside");
    auto unpacked = unpack([&](auto& z) {
      climbingLinks(z);
      c.then(z);
    });
    ASSERT_FALSE(unpacked.ok()) << c.name;
    EXPECT_EQ(unpacked.error().code, static_cast<long>(UnpackFailure::outside)) << c.name;
    EXPECT_FALSE(fs::exists(target())) << c.name;
    EXPECT_TRUE(fs::is_empty(dir / "work" / "outside")) << c.name;
    EXPECT_EQ(mode(dir / "work"), before) << c.name;
  }
}

TEST_F(UnpackTest, TheSpaceNeededComesFromTheCentralDirectoryInWholeBlocks) {
  fs::path zip = dir / "a.zip";
  {
    publish::ZipWriter writer(zip);
    EXPECT_FALSE(writer.folder("Q/"));
    EXPECT_FALSE(writer.file("Q/one", "1"));
    EXPECT_FALSE(writer.file("Q/big", std::string(4097, 'x')));  // compresses to almost nothing
    EXPECT_FALSE(writer.link("Q/here", "one"));
    EXPECT_FALSE(writer.close());
  }
  auto bytes = readFile(zip);
  EXPECT_EQ(unpackedSpace(bytes), (1 + 1 + 2 + 1) * 4096u);
  EXPECT_LT(bytes.size(), unpackedSpace(bytes) / 4);
  // Not an archive, or one without its end: nothing to go by.
  EXPECT_EQ(unpackedSpace("not a zip"), 0u);
  EXPECT_EQ(unpackedSpace(std::string_view(bytes).substr(0, bytes.size() - 30)), 0u);
}

TEST_F(UnpackTest, LinksThatStayInsideAreKeptAndALoopIsRefused) {
  auto inside = unpack([](auto& z) {
    EXPECT_FALSE(z.file("Q/bin/tool", "#!/bin/sh\n", 0755));
    EXPECT_FALSE(z.link("Q/current", "bin"));
    EXPECT_FALSE(z.link("Q/lib/tool", "../current/tool"));
  });
  ASSERT_TRUE(inside.ok()) << inside.error().message;
  EXPECT_EQ(readFile(target() / "Q/lib/tool"), "#!/bin/sh\n");
  EXPECT_EQ(mode(target() / "Q/bin/tool"), 0755u);

  fs::remove_all(target());
  auto loop = unpack([](auto& z) {
    EXPECT_FALSE(z.link("Q/a", "b"));
    EXPECT_FALSE(z.link("Q/b", "a"));
  });
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().code, static_cast<long>(UnpackFailure::outside));
}

TEST_F(UnpackTest, ATargetThatHoldsSomethingAlreadyIsRefusedAndKept) {
  // A link already there would be one the checks do not know.
  fs::create_directories(target());
  fs::create_directory_symlink("../outside", target() / "Q");
  auto unpacked = unpack([](auto& z) { EXPECT_FALSE(z.file("Q/pwned.txt", "gotcha")); });
  ASSERT_FALSE(unpacked.ok());
  EXPECT_EQ(unpacked.error().code, static_cast<long>(UnpackFailure::cannotCreate));
  EXPECT_TRUE(fs::is_symlink(target() / "Q"));
  EXPECT_TRUE(fs::is_empty(dir / "work" / "outside"));
}

}  // namespace
}  // namespace qv::test
