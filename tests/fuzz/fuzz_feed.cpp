// The update feed's answer, read as the check reads it: JSON, the entry's
// members, the archive's address resolved against the feed's, the signature's
// Base64, and the notes as the page is given them.
#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "bridge/js_literal.h"
#include "fuzz_util.h"
#include "update/address.h"
#include "update/feed.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = nlohmann::json::parse(qv::fuzz::bytes(data, size), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return 0;
  auto offer = qv::FeedEntry::parse(json);
  const std::string feed = "https://updates.example/appcast.json?channel=a";
  if (offer.url) {
    if (auto address = qv::resolveAddress(feed, *offer.url)) (void)qv::Url::parse(*address);
  }
  if (offer.signature) (void)qv::decodeBase64(*offer.signature);
  (void)qv::js(offer.notes);
  (void)qv::js(offer.version);
  (void)qv::userAgent(offer.version, offer.build);
  (void)qv::withFromItem(feed, offer.build);
  return 0;
}
