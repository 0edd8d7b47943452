#include "update/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace qv {
namespace fs = std::filesystem;
namespace {

Error fail(UnpackFailure code, std::string message) {
  return makeError(domain::kUnpack, code, std::move(message));
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's name split into parts; none when it is absolute, empty or
// climbs out with "..".
std::optional<fs::path> relativeName(const char* name) {
  if (!name || !*name || name[0] == '/') return std::nullopt;
  fs::path clean;
  std::string_view rest(name);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    clean /= std::string(part);
  }
  if (clean.empty()) return std::nullopt;
  return clean;
}

}  // namespace

bool linkStaysInside(const fs::path& link, const fs::path& target) {
  if (target.empty() || target.is_absolute()) return false;
  std::vector<std::string> parts;
  for (const auto& part : link.parent_path()) {
    if (part != "." && !part.empty()) parts.push_back(part.string());
  }
  for (const auto& part : target) {
    auto text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(text);
    }
  }
  return true;
}

namespace {

// The archive's links, by their cleaned relative names: their targets.
using Links = std::map<std::string, std::string>;

// Whether `path` (relative to the root) stays below the root when each of
// its parts, the last one too, is followed through the archive's links as
// the kernel would follow them. Links through links can climb out where no
// single target shows it, and a loop of links counts as leaving.
bool resolvesInside(const std::string& path, const Links& links) {
  std::deque<std::string> pending;
  for (const auto& part : fs::path(path)) pending.push_back(part.string());
  std::vector<std::string> resolved;
  int followed = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return false;
      resolved.pop_back();
      continue;
    }
    std::string here;
    for (const auto& p : resolved) here += p + "/";
    here += part;
    auto link = links.find(here);
    if (link == links.end()) {
      resolved.push_back(std::move(part));
      continue;
    }
    // As many links in one path as the kernel follows before ELOOP.
    if (++followed > 40) return false;
    fs::path target(link->second);
    if (target.is_absolute()) return false;
    std::vector<std::string> parts;
    for (const auto& p : target) parts.push_back(p.string());
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return true;
}

// What the archive has made so far, kept in memory so that no entry is
// written through a link. The target folder starts empty, so the archive's
// own links are the only ones in it, and these rules keep every link a leaf
// that nothing else is written through, onto or under:
// - no entry below a link (a write through it);
// - no entry where a link is (whether libarchive would replace the link or
//   take it for the folder is left to no version of it);
// - no link where an entry was made or above one (the folder fix-ups at the
//   end would go through it).
// This stands in for libarchive's own check, which looks up every part of
// every path on disk.
class MadeEntries {
 public:
  Status admit(const std::string& name, bool isLink, const char* target) {
    for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      if (links_.count(name.substr(0, slash)))
        return fail(UnpackFailure::outside, "an entry below a link: " + name);
    }
    if (links_.count(name)) return fail(UnpackFailure::outside, "an entry where a link is: " + name);
    if (isLink) {
      auto below = made_.lower_bound(name + "/");
      if (made_.count(name) ||
          (below != made_.end() && below->compare(0, name.size() + 1, name + "/") == 0)) {
        return fail(UnpackFailure::outside, "a link over an entry: " + name);
      }
      links_[name] = target;
    }
    made_.insert(name);
    return {};
  }
  const Links& links() const { return links_; }

 private:
  std::set<std::string> made_;
  Links links_;
};

bool outOfSpace(archive* a) { return archive_errno(a) == ENOSPC || archive_errno(a) == EDQUOT; }

// The extraction proper. With `relative`, the calling thread's working
// folder is the root and entries are written by their relative names.
Status extract(std::string_view bytes, const fs::path& root, bool relative,
               const UnpackLimits& limits, MadeEntries& made) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail(UnpackFailure::outOfMemory, "out of memory");
  // The central directory is the archive's own index: a ZIP whose end is
  // missing is damaged, however many entries its start still holds.
  archive_read_support_format_zip_seekable(in.get());
  // The entries' CRC-32s guard against damage that the archive's signature,
  // checked over these very bytes, has already ruled out; the seal then
  // checks every unpacked file's SHA-256.
  archive_read_set_options(in.get(), "zip:ignorecrc32");
  // No ARCHIVE_EXTRACT_SECURE_SYMLINKS: MadeEntries keeps writes out of links.
  int flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  if (relative) flags |= ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  archive_write_disk_set_options(out.get(), flags);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    const char* text = archive_error_string(in.get());
    return fail(UnpackFailure::damaged, text ? text : "not an archive");
  }

  auto why = [](archive* a, UnpackFailure code, const std::string& fallback) {
    const char* text = archive_error_string(a);
    return fail(outOfSpace(a) ? UnpackFailure::noSpace : code, text ? std::string(text) : fallback);
  };
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return why(in.get(), UnpackFailure::damaged, "damaged archive");
    if (++entries > limits.maxEntries)
      return fail(UnpackFailure::tooManyEntries, "too many entries");
    const char* original = archive_entry_pathname(entry);
    auto name = relativeName(original);
    if (!name)
      return fail(UnpackFailure::outside,
                  "entry outside the target: " + std::string(original ? original : ""));
    if (archive_entry_hardlink(entry))
      return fail(UnpackFailure::unsupported, "hard link: " + name->string());
    auto type = archive_entry_filetype(entry);
    const char* target = nullptr;
    if (type == AE_IFLNK) {
      target = archive_entry_symlink(entry);
      if (!target || !linkStaysInside(*name, target)) {
        return fail(UnpackFailure::outside, "link leaves the target: " + name->string());
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(UnpackFailure::unsupported, "unsupported entry type: " + name->string());
    }
    if (auto admitted = made.admit(name->generic_string(), type == AE_IFLNK, target);
        !admitted.ok())
      return admitted.error();
    if (archive_entry_size_is_set(entry) && type == AE_IFREG &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.maxBytes - total) {
      return fail(UnpackFailure::tooLarge, "unpacked size beyond the limit");
    }
    archive_entry_set_pathname(entry, (relative ? *name : root / *name).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return why(out.get(), UnpackFailure::cannotWrite, "cannot write " + name->string());
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return why(in.get(), UnpackFailure::damaged, "damaged archive");
        // Counted as it is inflated: the sizes in the headers may lie.
        total += size;
        if (total > limits.maxBytes)
          return fail(UnpackFailure::tooLarge, "unpacked size beyond the limit");
        // A failed write is only a warning to libarchive, which goes on
        // and sizes the file as if it had worked (a full disk gave files of
        // the right size with holes where the data should be).
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_OK) {
          return why(out.get(), UnpackFailure::cannotWrite, "cannot write " + name->string());
        }
      }
    }
    int finished = archive_write_finish_entry(out.get());
    if (finished < ARCHIVE_WARN || (finished < ARCHIVE_OK && outOfSpace(out.get()))) {
      return why(out.get(), UnpackFailure::cannotWrite, "cannot finish " + name->string());
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return fail(UnpackFailure::cannotWrite, "cannot finish unpacking");
  return {};
}

}  // namespace

std::uint64_t unpackedSpace(std::string_view bytes) {
  constexpr std::uint64_t kBlock = 4096;
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  if (!in) return 0;
  archive_read_support_format_zip_seekable(in.get());
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return 0;
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  for (int status; (status = archive_read_next_header(in.get(), &entry)) != ARCHIVE_EOF;) {
    if (status < ARCHIVE_WARN) return 0;
    std::uint64_t size = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                             ? static_cast<std::uint64_t>(archive_entry_size(entry))
                             : 0;
    std::uint64_t blocks = std::max<std::uint64_t>(1, size / kBlock + (size % kBlock != 0));
    if (blocks > (UINT64_MAX - total) / kBlock) return UINT64_MAX;
    total += blocks * kBlock;
  }
  return total;
}

Status unpackZip(std::string_view bytes, const fs::path& dest, const UnpackLimits& limits) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(UnpackFailure::cannotCreate, ec.message());
  // Only what the archive makes may be in the folder: the link checks know
  // no other links.
  if (!fs::is_empty(dest, ec) || ec)
    return fail(UnpackFailure::cannotCreate, "the target folder is not empty: " + dest.string());
  // The root without links in it, the folder that the thread below works in.
  fs::path root = fs::canonical(dest, ec);
  if (ec) return fail(UnpackFailure::cannotCreate, ec.message());

  // Extracted on a thread of its own with a working folder of its own
  // (unshare(CLONE_FS)): entries are then written by their relative names,
  // with the absolute-path refusal on and shorter paths for the kernel to
  // walk, and the umask that the extraction sets for each file is that
  // thread's alone rather than the whole program's. Where the kernel
  // refuses, entries are written below the absolute root instead.
  MadeEntries made;
  Status problem;
  std::thread worker([&] {
    bool relative = ::unshare(CLONE_FS) == 0 && ::chdir(root.c_str()) == 0;
    problem = extract(bytes, root, relative, limits, made);
  });
  worker.join();

  // Each link followed through the others, in memory, now that all are known.
  for (const auto& [link, target] : made.links()) {
    if (!problem.ok()) break;
    if (!resolvesInside(link, made.links()))
      problem = fail(UnpackFailure::outside, "link leaves the target: " + link);
  }
  if (!problem.ok()) fs::remove_all(root, ec);
  return problem;
}

}  // namespace qv
