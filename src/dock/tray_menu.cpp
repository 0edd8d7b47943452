/*
 * Holds the tray entries and works out what a menu host must be told when they are replaced. set()
 * compares the new items with the stored ones, then either starts a new layout or lists property
 * differences entry by entry. items_ and ids_ stay parallel, so index() turns an id into the
 * position that properties() and clickAction() read.
 */
#include "dock/tray_menu.h"

#include <algorithm>

namespace qv {

std::string TrayMenu::label(const std::string& title) {
  std::string out;
  out.reserve(title.size());
  // "a_b" becomes "a__b"; going byte by byte is enough, as '_' never occurs inside a multi-byte
  // UTF-8 character.
  for (char c : title) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

TrayMenu::Properties TrayMenu::propertiesOf(const TrayItem& item) {
  if (item.separator) return {{"type", std::string("separator")}};
  // "enabled" is always given, true too: an entry enabled again must say so
  // in the update, as a host keeps what it was told last.
  Properties props{{"label", label(item.title)}, {"enabled", item.enabled && !item.action.empty()}};
  // dbusmenu has no tooltip; its accessible description is the nearest.
  if (!item.tooltip.empty()) props["accessible-desc"] = item.tooltip;
  // Tests whether a state exists, not its value: false still gives a toggle-state of 0.
  if (item.checked) {
    props["toggle-type"] = std::string("checkmark");
    props["toggle-state"] = *item.checked ? 1 : 0;
  }
  return props;
}

TrayMenu::Change TrayMenu::set(std::vector<TrayItem> items) {
  Change change;
  bool sameShape =
      items.size() == items_.size() &&
      std::equal(items.begin(), items.end(), items_.begin(),
                 [](const TrayItem& a, const TrayItem& b) { return a.separator == b.separator; });
  if (!sameShape) {
    change.layout = true;
    ++revision_;
    ids_.clear();
    // Ids are not reused: after 1 to 3, a layout of two entries gets 4 and 5.
    for (std::size_t i = 0; i < items.size(); ++i) ids_.push_back(nextId_++);
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i] == items_[i]) continue;
      Properties before = propertiesOf(items_[i]);
      Properties after = propertiesOf(items[i]);
      Update update{ids_[i], {}, {}};
      for (const auto& [name, value] : after) {
        auto old = before.find(name);
        if (old == before.end() || old->second != value) update.changed[name] = value;
      }
      // A property that is gone, such as the toggle-state of an entry no longer checkable, shows
      // only from the old side.
      for (const auto& [name, value] : before) {
        if (!after.contains(name)) update.removed.push_back(name);
      }
      // An action alone changes no property: nothing to tell.
      if (!update.changed.empty() || !update.removed.empty())
        change.updates.push_back(std::move(update));
    }
  }
  // Stored last, as the comparison above needs the old items.
  items_ = std::move(items);
  return change;
}

std::optional<std::size_t> TrayMenu::index(int id) const {
  auto found = std::find(ids_.begin(), ids_.end(), id);
  if (found == ids_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - ids_.begin());
}

std::optional<TrayMenu::Properties> TrayMenu::properties(int id) const {
  if (id == kRoot) return Properties{{"children-display", std::string("submenu")}};
  auto at = index(id);
  if (!at) return std::nullopt;
  return propertiesOf(items_[*at]);
}

std::string TrayMenu::clickAction(int id) const {
  auto at = index(id);
  if (!at) return "";
  const TrayItem& item = items_[*at];
  return item.separator || !item.enabled ? "" : item.action;
}

}  // namespace qv
