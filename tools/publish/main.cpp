// quorvel-publish: keys, seals, archives and feed entries for Quorvel updates.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "publish.h"
#include "update/update_settings.h"

namespace {

// Returns 2, so that a script can tell a wrong call from work that failed, which returns 1.
int usage() {
  std::cerr << "usage:\n"
               "  quorvel-publish keygen SECRET_FILE\n"
               "  quorvel-publish seal BUNDLE SECRET_FILE\n"
               "  quorvel-publish verify BUNDLE PUBLIC_KEY\n"
               "  quorvel-publish archive BUNDLE OUT.zip\n"
               "  quorvel-publish feed ARCHIVE SECRET_FILE --build N --version V --notes TEXT --url URL\n";
  return 2;
}

int failed(const std::string& reason) {
  std::cerr << "quorvel-publish: " << reason << "\n";
  return 1;
}

}  // namespace

// Picks the command by its name and exact number of arguments; a known name with the wrong number
// falls through to usage(). The functions of qv::publish return a reason on failure and nothing on
// success, so a value in "problem" means failed().
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& command = args[0];
  // Filled by keygen and feed with the text for standard output; reasons go to standard error, so
  // the output can be piped.
  std::string out;
  if (command == "keygen" && args.size() == 2) {
    if (auto problem = qv::publish::keygen(args[1], out)) return failed(*problem);
    std::cout << out << "\n";
    return 0;
  }
  if (command == "seal" && args.size() == 3) {
    if (auto problem = qv::publish::seal(args[1], args[2])) return failed(*problem);
    return 0;
  }
  if (command == "verify" && args.size() == 3) {
    if (auto problem = qv::publish::verify(args[1], args[2])) return failed("seal broken: " + *problem);
    return 0;
  }
  if (command == "archive" && args.size() == 3) {
    if (auto problem = qv::publish::archive(args[1], args[2])) return failed(*problem);
    return 0;
  }
  if (command == "feed" && args.size() >= 3) {
    qv::publish::FeedFields fields;
    bool haveBuild = false, haveUrl = false;
    // Options come in pairs of name and value from index 3, in free order; if one is repeated, the
    // last counts.
    for (std::size_t i = 3; i < args.size(); i += 2) {
      // A name without a value behind it would make the next read run past the end.
      if (i + 1 >= args.size()) return usage();
      const std::string& name = args[i];
      const std::string& value = args[i + 1];
      if (name == "--build") {
        auto build = qv::parseBuild(value);
        if (!build) return failed("--build takes a whole number: " + value);
        fields.build = *build;
        haveBuild = true;
      } else if (name == "--version") {
        fields.version = value;
      } else if (name == "--notes") {
        fields.notes = value;
      } else if (name == "--url") {
        fields.url = value;
        haveUrl = true;
      } else {
        return usage();
      }
    }
    // Only the build and the URL are required; version and notes keep their defaults if not given.
    if (!haveBuild || !haveUrl) return usage();
    if (auto problem = qv::publish::feed(args[1], args[2], fields, out)) return failed(*problem);
    std::cout << out << "\n";
    return 0;
  }
  return usage();
}
