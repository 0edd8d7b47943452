/*
 * A differing stamp found by check() and a refused part both end in tell(), whose latch on
 * updated_ keeps the notice to one for the run.
 */
#include "app/build_watch.h"

#include "util/log.h"
#include "util/translate.h"

namespace qv {

void BuildWatch::check() {
  if (updated_) return;
  std::optional<std::string> stamp = readStamp_();
  if (stamp && *stamp != ownId_) {
    logInfo("The bundle on disk is of another build", {{"BUILD", *stamp}, {"OWN_BUILD", ownId_}});
    tell();
  }
}

void BuildWatch::partRefused() {
  if (!updated_) tell();
}

void BuildWatch::tell() {
  updated_ = true;
  notifier_.notify({kNotice, tr(kUpdatedText), "", kRestartAction});
}

}  // namespace qv
