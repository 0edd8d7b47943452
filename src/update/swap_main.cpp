// quorvel-swap APP NEW OLD MARK: puts the bundle NEW in place of APP and
// keeps the replaced one at OLD, so that a complete bundle stands at APP at
// every instant. The after-quit install script runs it once the program has
// ended. Right before the swap it checks NEW as the updater did when it
// staged it: the mark that the check left (MARK) names its build, and the
// bundle must be the running one's application, at that build, above APP's
// build, with a seal that holds under the update key in APP's information
// dictionary. Exit status 0: swapped; 1: the swap failed; 3: refused.
#include <cstdio>
#include <string>

#include "util/base64.h"
#include "update/bundle_check.h"
#include "update/bundle_info.h"
#include "update/swap.h"
#include "update/update_settings.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: quorvel-swap APP NEW OLD MARK\n");
    return 2;
  }
  std::filesystem::path app = argv[1], incoming = argv[2], old = argv[3], mark = argv[4];
  auto info = qv::readBundleInfo(app);
  auto build = qv::readVerifiedMark(mark);
  auto key =
      info ? qv::decodeBase64(qv::UpdateSettings::publicKey(*info).value_or("")) : std::nullopt;
  if (!info || !build || !key) {
    std::fprintf(stderr, "quorvel-swap: %s is not marked verified or %s has no update key\n",
                 incoming.c_str(), app.c_str());
    return 3;
  }
  auto checked =
      qv::checkBundle(incoming, qv::textMember(*info, qv::UpdateSettings::kIdentifierKey),
                      qv::UpdateSettings::build(*info), *build, *key);
  if (!checked.ok()) {
    std::fprintf(stderr, "quorvel-swap: %s fails its checks (%ld): not installed\n",
                 incoming.c_str(), checked.error().code);
    return 3;
  }
  return qv::swapBundles(app, incoming, old).ok() ? 0 : 1;
}
