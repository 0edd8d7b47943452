#pragma once

#include <string>

namespace qv {

// A desktop notification: news that the desktop keeps where the user looks
// for it (a bubble, then the notification list) until it is dismissed.
struct Notice {
  // The kind of news: a newer notice with the same id replaces the older one.
  std::string id;
  std::string title;
  std::string body;
  // The application action that activating the notice runs (kebab case,
  // without a target); empty: none.
  std::string action;

  bool operator==(const Notice&) const = default;
};

// Sends desktop notifications. Main loop only.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const Notice& notice) = 0;
};

}  // namespace qv
