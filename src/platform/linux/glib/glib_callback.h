#pragma once

#include <glib.h>

#include <memory>
#include <utility>

namespace qv::glib {

// A callback carried through a GLib "user data" pointer to an asynchronous
// operation's completion, which takes it back exactly once.
template <typename F>
gpointer toUserData(F fn) {
  return new F(std::move(fn));
}

template <typename F>
std::unique_ptr<F> fromUserData(gpointer data) {
  return std::unique_ptr<F>(static_cast<F*>(data));
}

}  // namespace qv::glib
