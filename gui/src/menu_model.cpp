#include "menu_model.hpp"

#include <algorithm>

#include "foundations/text.hpp"

namespace tovmira {

MenuModel::MenuModel() {
  MenuItem root;
  root.submenu = true;
  items_.emplace(0, std::move(root));
}

MenuId MenuModel::add(MenuItem item) {
  const MenuId id = next_++;
  items_.emplace(id, std::move(item));
  return id;
}

MenuId MenuModel::make(std::string text, bool enabled) {
  MenuItem m;
  m.text = std::move(text);
  m.enabled = enabled;
  return add(std::move(m));
}

MenuId MenuModel::make_submenu(std::string text) {
  MenuItem m;
  m.text = std::move(text);
  m.submenu = true;
  return add(std::move(m));
}

MenuId MenuModel::make_check(std::string text, bool ticked) {
  MenuItem m;
  m.text = std::move(text);
  m.check = true;
  m.ticked = ticked;
  return add(std::move(m));
}

MenuId MenuModel::make_separator() {
  MenuItem m;
  m.separator = true;
  m.enabled = false;
  return add(std::move(m));
}

void MenuModel::append(MenuId parent, MenuId child) {
  insert(parent, items_.at(parent).children.size(), child);
}

void MenuModel::insert(MenuId parent, std::size_t pos, MenuId child) {
  auto& kids = items_.at(parent).children;
  if (std::find(kids.begin(), kids.end(), child) != kids.end()) return;
  kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(std::min(pos, kids.size())), child);
}

void MenuModel::remove(MenuId parent, MenuId child) {
  auto& kids = items_.at(parent).children;
  kids.erase(std::remove(kids.begin(), kids.end(), child), kids.end());
}

void MenuModel::destroy(MenuId parent, MenuId child) {
  remove(parent, child);
  auto it = items_.find(child);
  if (it == items_.end()) return;
  const std::vector<MenuId> kids = it->second.children;
  for (MenuId k : kids) destroy(child, k);
  items_.erase(child);
}

void MenuModel::rows_of(MenuId id, int depth, std::vector<MenuRow>& out) const {
  for (MenuId k : items_.at(id).children) {
    const MenuItem& m = items_.at(k);
    out.push_back({depth, k, &m});
    if (m.submenu) rows_of(k, depth + 1, out);
  }
}

std::vector<MenuRow> MenuModel::rows() const {
  std::vector<MenuRow> out;
  rows_of(0, 0, out);
  return out;
}

std::string MenuModel::describe() const {
  std::string out;
  for (const MenuRow& r : rows()) {
    const MenuItem& m = *r.item;
    std::string text = m.separator ? std::string("sep") : m.text + (m.submenu ? ">" : "");
    out += strf("{}\t{}\t{}\t{}\n", r.depth, text, m.enabled ? 1 : 0,
                m.check ? (m.ticked ? "1" : "0") : "-");
  }
  return out;
}

}  // namespace tovmira
