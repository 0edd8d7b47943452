/*
 * Edits addresses in split form and joins the parts again as text. withFromItem changes only the
 * query, while resolveAddress parses both texts and hands them to resolveReference, which takes
 * each part from the reference or the base and sends merged paths through removeDotSegments. Both
 * text functions finish in addressText and give none when a text does not parse.
 */
#include "update/address.h"

#include <cstdint>
#include <vector>

namespace qv {
namespace {

// Segments go on a stack and ".." pops one, so "/a/b/../c" becomes "/a/c"; a ".." with nothing
// left to pop is dropped. The views in out point into path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  std::size_t start = absolute ? 1 : 0;
  bool trailingSlash = false;
  // The bound includes path.size() so that the empty segment after a final slash is kept: "/a/"
  // yields "a" and "", which join again as "/a/".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto segment = path.substr(start, end - start);
    bool last = end == path.size();
    if (segment == ".") {
      trailingSlash = last;
    } else if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(segment);
      trailingSlash = false;
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  // A final dot segment leaves a folder, so "/a/b/.." gives "/a/". For "/a/.." nothing is left on
  // the stack and the leading slash is already the whole result.
  if (trailingSlash && !out.empty()) result += '/';
  return result;
}

}  // namespace

std::string addressText(const Url& a) {
  std::string out;
  if (!a.scheme.empty()) out += a.scheme + ":";
  if (a.authority) out += "//" + *a.authority;
  out += a.path;
  if (a.query) out += "?" + *a.query;
  if (a.fragment) out += "#" + *a.fragment;
  return out;
}

Url resolveReference(const Url& base, const Url& r) {
  // The authority travels with the host and port split from it.
  auto takeAuthority = [](Url& to, const Url& from) {
    to.authority = from.authority;
    to.host = from.host;
    to.port = from.port;
  };
  Url t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (r.authority) {
      takeAuthority(t, r);
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = base.path;
        // A query that is present but empty still replaces the base's.
        t.query = r.query ? r.query : base.query;
      } else {
        if (r.path.front() == '/') {
          t.path = removeDotSegments(r.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + r.path;
          } else {
            auto slash = base.path.rfind('/');
            // What follows the base's last slash gives way: "/a/b" with "../c" merges to "/a/../c"
            // and ends as "/c".
            merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + r.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
      takeAuthority(t, base);
    }
    t.scheme = base.scheme;
  }
  t.fragment = r.fragment;
  return t;
}

std::optional<std::string> withFromItem(std::string_view feed, std::int64_t build) {
  auto address = Url::parse(feed);
  if (!address) return std::nullopt;
  std::string item = "from=" + std::to_string(build);
  if (!address->query || address->query->empty()) {
    address->query = item;
  } else {
    *address->query += "&" + item;
  }
  return addressText(*address);
}

std::optional<std::string> resolveAddress(std::string_view base, std::string_view reference) {
  auto b = Url::parse(base);
  auto r = reference.empty() ? std::optional<Url>(Url{}) : Url::parse(reference);
  if (!b || !r) return std::nullopt;
  return addressText(resolveReference(*b, *r));
}

}  // namespace qv
