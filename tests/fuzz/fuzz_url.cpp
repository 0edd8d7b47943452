// The address splitter, used on every address the web engine reports, and the
// strict parser used on addresses the program builds and on the feed's.
#include "fuzz_util.h"
#include "update/address.h"
#include "util/url.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = qv::fuzz::bytes(data, size);
  auto split = qv::Url::split(text);
  auto strict = qv::Url::parse(text);
  // Whatever the strict parser accepts, the generic split accepts too.
  if (strict && !split) __builtin_trap();
  if (split) (void)qv::addressText(*split);
  if (strict) {
    // A strictly parsed address put back together reads the same again.
    auto again = qv::Url::parse(qv::addressText(*strict));
    if (!again || again->scheme != strict->scheme || again->host != strict->host ||
        again->port != strict->port || again->path != strict->path ||
        again->query != strict->query || again->fragment != strict->fragment) {
      __builtin_trap();
    }
    (void)qv::resolveAddress("https://updates.example/a/b?c#d", text);
  }
  (void)qv::hostOf(text);
  auto escaped = qv::escapeInvalidUtf8(text);
  for (std::size_t i = 0, skip = 0; i < escaped.size();) {
    auto c = static_cast<unsigned char>(escaped[i]);
    std::size_t length = c < 0x80 ? 1 : qv::utf8Sequence(escaped, i, skip);
    if (length == 0) __builtin_trap();  // still not UTF-8
    i += length;
  }
  return 0;
}
