#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

// One entry of the tray menu, as plain data for the platform to draw.
struct TrayItem {
  bool separator = false;
  std::string title;
  std::string action;  // the application action it runs; empty: none
  bool enabled = true;
  std::string tooltip;
  // A checkable entry's state (a check mark); none: not checkable.
  std::optional<bool> checked;

  bool operator==(const TrayItem&) const = default;
};

// The tray menu as a menu served over D-Bus (com.canonical.dbusmenu) holds
// it: one root (id 0) whose children are the items, each with a number of
// its own and the properties a host reads, and a layout revision. A new menu
// of the same shape (the same number of entries, separators in the same
// places) keeps every id and the revision and says which properties changed,
// so that a host updates an open menu in place; any other menu is a new
// layout, with a new revision and new ids, so that a click meant for an
// entry of the old layout never runs one of the new.
class TrayMenu {
 public:
  using Value = std::variant<bool, int, std::string>;
  using Properties = std::map<std::string, Value>;
  static constexpr int kRoot = 0;

  // What changed in one entry that kept its id.
  struct Update {
    int id = 0;
    Properties changed;
    std::vector<std::string> removed;

    bool operator==(const Update&) const = default;
  };
  // What the host must be told about a new menu: nothing, the entries that
  // changed, or a new layout.
  struct Change {
    bool layout = false;
    std::vector<Update> updates;

    bool operator==(const Change&) const = default;
  };

  Change set(std::vector<TrayItem> items);

  // Starts at 0, with no entries; each new layout adds one.
  unsigned revision() const { return revision_; }
  // The root's children, in order.
  const std::vector<int>& ids() const { return ids_; }
  // Whether `id` is the root or one of its entries.
  bool known(int id) const { return id == kRoot || index(id).has_value(); }
  // The properties of the root or an entry; none for an unknown id.
  std::optional<Properties> properties(int id) const;
  // The action a click on entry `id` runs; empty when it runs none (a
  // separator, a disabled entry, an unknown id).
  std::string clickAction(int id) const;

  // A title as a dbusmenu label: '_' marks the next letter as a mnemonic
  // there, so a plain one is written "__".
  static std::string label(const std::string& title);

 private:
  std::optional<std::size_t> index(int id) const;
  static Properties propertiesOf(const TrayItem& item);

  std::vector<TrayItem> items_;
  std::vector<int> ids_;
  int nextId_ = 1;
  unsigned revision_ = 0;
};

}  // namespace qv
