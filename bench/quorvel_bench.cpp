// Runs the updater's own code paths on files, for the benchmarks:
//
//   quorvel-bench verify ARCHIVE FEED_JSON PUBLIC_KEY   exit 0 when the archive verifies
//   quorvel-bench unpack ARCHIVE DEST                   exit 0 when it unpacked
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "update/archive_check.h"
#include "update/unpack.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string command = argv[1];
  int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 3;
  qv::MappedFile archive(fd);
  ::close(fd);
  if (!archive.status().ok()) return 3;
  if (command == "verify" && argc == 5) {
    std::ifstream in(argv[3]);
    std::stringstream text;
    text << in.rdbuf();
    auto feed = nlohmann::json::parse(text.str(), nullptr, false);
    auto signature = qv::decodeBase64(feed.value("signature", ""));
    auto key = qv::decodeBase64(argv[4]);
    if (!signature || !key) return 4;
    auto verified = qv::verifyArchive(archive.bytes(), feed.value("sha256", ""), *signature, *key);
    return verified.ok() ? 0 : 1;
  }
  if (command == "unpack") {
    auto unpacked = qv::unpackZip(archive.bytes(), argv[3]);
    if (!unpacked.ok()) std::cerr << unpacked.error().message << "\n";
    return unpacked.ok() ? 0 : 1;
  }
  return 2;
}
