#include "update/address.h"

#include <cctype>
#include <cstdint>
#include <vector>

namespace qv {
namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  std::size_t start = absolute ? 1 : 0;
  bool trailingSlash = false;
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
  if (trailingSlash && !out.empty()) result += '/';
  return result;
}

}  // namespace

std::optional<Address> Address::parse(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return std::nullopt;
    }
  }
  Address a;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    a.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (auto question = text.find('?'); question != std::string_view::npos) {
    a.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  if (auto colon = text.find(':'); colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon && scheme; ++i) scheme = isSchemeChar(text[i], i == 0);
    if (scheme) {
      a.scheme = std::string(text.substr(0, colon));
      text = text.substr(colon + 1);
    }
  }
  if (text.substr(0, 2) == "//") {
    text = text.substr(2);
    auto slash = text.find('/');
    a.authority = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  }
  a.path = std::string(text);
  return a;
}

std::string Address::text() const {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Address Address::resolve(const Address& r) const {
  Address t;
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = path;
        t.query = r.query ? r.query : query;
      } else {
        if (r.path.front() == '/') {
          t.path = removeDotSegments(r.path);
        } else {
          std::string merged;
          if (authority && path.empty()) {
            merged = "/" + r.path;
          } else {
            auto slash = path.rfind('/');
            merged = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + r.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
      t.authority = authority;
    }
    t.scheme = scheme;
  }
  t.fragment = r.fragment;
  return t;
}

std::optional<std::string> withFromItem(std::string_view feed, std::int64_t build) {
  auto address = Address::parse(feed);
  if (!address) return std::nullopt;
  std::string item = "from=" + std::to_string(build);
  if (!address->query || address->query->empty()) {
    address->query = item;
  } else {
    *address->query += "&" + item;
  }
  return address->text();
}

std::optional<std::string> resolveAddress(std::string_view base, std::string_view reference) {
  auto b = Address::parse(base);
  auto r = Address::parse(reference);
  if (!b || !r) return std::nullopt;
  return b->resolve(*r).text();
}

}  // namespace qv
