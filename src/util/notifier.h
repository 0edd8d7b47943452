#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

// A button of a notification: the application action it runs (kebab case)
// and the text parameter it carries, if the action takes one.
struct NoticeButton {
  std::string label;
  std::string action{};
  std::optional<std::string> target;

  bool operator==(const NoticeButton&) const = default;
};

// A desktop notification: news that the desktop keeps where the user looks
// for it (a bubble, then the notification list) until it is dismissed.
struct Notice {
  // The kind of news: a newer notice with the same id replaces the older one.
  std::string id;
  std::string title;
  std::string body;
  // The application action that activating the notice runs (kebab case,
  // without a target); empty: none.
  std::string action{};
  std::vector<NoticeButton> buttons{};
  // Tells of something still going on: the desktop keeps it in view, and
  // the program withdraws it once it is over.
  bool ongoing = false;

  bool operator==(const Notice&) const = default;
};

// Sends desktop notifications. Main loop only.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const Notice& notice) = 0;
  // Takes the notice of that kind back from the desktop, also one whose
  // sending the desktop has not acknowledged yet; its buttons do nothing
  // from then on.
  virtual void withdraw(const std::string& id) = 0;
};

}  // namespace qv
