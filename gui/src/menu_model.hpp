// The tray's menus as plain data. The popup is built from this model on each click, so the
// logic that fills it needs no display (tests read it; the icon window publishes it).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovmira {

using MenuId = uint32_t;

struct MenuItem {
  std::string text;  // shown literally (the popup escapes what FLTK would interpret)
  bool enabled = true;
  bool check = false;   // a check item
  bool ticked = false;  // its tick
  bool submenu = false;
  bool separator = false;
  std::vector<MenuId> children;  // of a submenu, in order
};

// One row of the flattened menu: what the popup shows, in order.
struct MenuRow {
  int depth = 0;
  MenuId id = 0;
  const MenuItem* item = nullptr;
};

class MenuModel {
 public:
  MenuModel();
  // A new item, placed nowhere yet. Identifiers are never reused.
  MenuId make(std::string text, bool enabled = true);
  MenuId make_submenu(std::string text);
  MenuId make_check(std::string text, bool ticked);
  MenuId make_separator();
  MenuId root() const { return 0; }

  void append(MenuId parent, MenuId child);
  // Inserts at `pos` (clamped to the end).
  void insert(MenuId parent, std::size_t pos, MenuId child);
  // Takes `child` out of `parent`; the item itself stays known (it may come back).
  void remove(MenuId parent, MenuId child);
  // Takes the item out of `parent` and forgets it and everything below it.
  void destroy(MenuId parent, MenuId child);

  bool exists(MenuId id) const { return items_.count(id) != 0; }
  const MenuItem& at(MenuId id) const { return items_.at(id); }
  void set_text(MenuId id, std::string text) { items_.at(id).text = std::move(text); }
  void set_enabled(MenuId id, bool on) { items_.at(id).enabled = on; }
  void set_ticked(MenuId id, bool on) { items_.at(id).ticked = on; }
  const std::vector<MenuId>& children(MenuId id) const { return items_.at(id).children; }

  // Every placed item below the root, depth first, in menu order.
  std::vector<MenuRow> rows() const;
  // The rows as text for tests: one line per item, "depth<TAB>text<TAB>enabled<TAB>tick"
  // where enabled and tick are 0 or 1 (tick "-" for items that are not check items, "sep" as the
  // text of a separator, ">" after the text of a submenu).
  std::string describe() const;

 private:
  MenuId add(MenuItem item);
  void rows_of(MenuId id, int depth, std::vector<MenuRow>& out) const;
  std::map<MenuId, MenuItem> items_;
  MenuId next_ = 1;
};

}  // namespace tovmira
