// A message the page posts on the "qv" channel: its JSON text read as the web
// view's handler reads it, then sorted and run by the bridge as if it came
// from the server's own main frame, with every desktop call answered.
#include <nlohmann/json.hpp>

#include "bridge/desktop_bridge.h"
#include "fakes.h"
#include "fuzz_util.h"

namespace {

struct NullTarget : qv::BridgeTarget {
  void save(const std::string&, const std::string&) override {}
  void requestInstall() override {}
  void setAppIcon(const std::string&) override {}
  void setTitleTint(const std::optional<nlohmann::json>&, bool) override {}
  void evaluateInMainView(const std::string& script) override { replies += script.size(); }
  std::size_t replies = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qv::test::WindowWorld world;
  auto body = qv::DesktopBridge::parseBody(qv::fuzz::bytes(data, size));
  NullTarget target;
  world.keychain.items = {{"vault", "secret"}};
  qv::DesktopBridge bridge{target, world.server, world.keychain, world.authenticator};
  bridge.receive({body, true, "http://127.0.0.1:8123/#/"});
  if (auto pending = std::move(world.authenticator.pending)) {
    world.authenticator.pending = nullptr;
    pending(true);
  }
  // The same message from an embedded frame reaches nothing.
  NullTarget other;
  qv::DesktopBridge guarded{other, world.server, world.keychain, world.authenticator};
  guarded.receive({body, false, "http://127.0.0.1:8123/#/"});
  if (other.replies != 0 || world.authenticator.pending) __builtin_trap();
  return 0;
}
