#include "update/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <sched.h>
#include <unistd.h>

#include <memory>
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

// The extraction proper. With `relative`, the calling thread's working
// folder is the root and entries are written by their relative names.
Status extract(std::string_view bytes, const fs::path& root, bool relative,
               const UnpackLimits& limits, std::vector<fs::path>& links) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail(UnpackFailure::outOfMemory, "out of memory");
  // The central directory is the archive's own index: a ZIP whose end is
  // missing is damaged, however many entries its start still holds.
  archive_read_support_format_zip_seekable(in.get());
  int flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
              ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  if (relative) flags |= ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  archive_write_disk_set_options(out.get(), flags);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    const char* text = archive_error_string(in.get());
    return fail(UnpackFailure::damaged, text ? text : "not an archive");
  }

  auto why = [](archive* a, UnpackFailure code, const std::string& fallback) {
    const char* text = archive_error_string(a);
    return fail(code, text ? std::string(text) : fallback);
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
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !linkStaysInside(*name, target)) {
        return fail(UnpackFailure::outside, "link leaves the target: " + name->string());
      }
      links.push_back(*name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(UnpackFailure::unsupported, "unsupported entry type: " + name->string());
    }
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
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return why(out.get(), UnpackFailure::cannotWrite, "cannot write " + name->string());
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return why(out.get(), UnpackFailure::cannotWrite, "cannot finish " + name->string());
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return fail(UnpackFailure::cannotWrite, "cannot finish unpacking");
  return {};
}

}  // namespace

Status unpackZip(std::string_view bytes, const fs::path& dest, const UnpackLimits& limits) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(UnpackFailure::cannotCreate, ec.message());
  // The root without links in it, so that the secure-symlink check refuses
  // only links that the archive itself made.
  fs::path root = fs::canonical(dest, ec);
  if (ec) return fail(UnpackFailure::cannotCreate, ec.message());

  // Extracted on a thread of its own with a working folder of its own
  // (unshare(CLONE_FS)): entries are then written by their relative names,
  // with the absolute-path refusal on and shorter paths for the symlink
  // check to walk, and the umask that the extraction sets for each file is
  // that thread's alone rather than the whole program's. Where the kernel
  // refuses, entries are written below the absolute root instead.
  std::vector<fs::path> links;
  Status problem;
  std::thread worker([&] {
    bool relative = ::unshare(CLONE_FS) == 0 && ::chdir(root.c_str()) == 0;
    problem = extract(bytes, root, relative, limits, links);
  });
  worker.join();

  // Each link's target as the file system resolves it now that every entry
  // exists: links through other links can climb out where the text alone
  // does not show it.
  for (const auto& link : links) {
    if (!problem.ok()) break;
    fs::path resolved = fs::weakly_canonical(root / link, ec);
    auto relative = resolved.lexically_relative(root);
    if (ec || relative.empty() || *relative.begin() == "..") {
      problem = fail(UnpackFailure::outside, "link leaves the target: " + link.string());
    }
  }
  if (!problem.ok()) fs::remove_all(root, ec);
  return problem;
}

}  // namespace qv
