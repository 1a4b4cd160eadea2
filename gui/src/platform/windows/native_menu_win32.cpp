#include "platform/windows/native_menu.hpp"

#include "foundations/text.hpp"
#include "platform/windows/win_run.hpp"

namespace tovmira {
namespace {

// '&' is the mnemonic prefix of Win32 menus, so every one is doubled.
std::wstring menu_text(const std::string& text) {
  std::wstring out;
  for (wchar_t c : to_wstring(text)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

HMENU build(const MenuModel& model, MenuId parent) {
  HMENU m = CreatePopupMenu();
  for (MenuId id : model.children(parent)) {
    const MenuItem& it = model.at(id);
    if (it.separator) {
      AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const std::wstring label = menu_text(it.text);
    const UINT flags = MF_STRING | (it.enabled ? 0 : MF_GRAYED) | (it.check && it.ticked ? MF_CHECKED : 0);
    if (it.submenu)
      AppendMenuW(m, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(build(model, id)), label.c_str());
    else
      AppendMenuW(m, flags, static_cast<UINT_PTR>(id) + 1, label.c_str());
  }
  return m;
}

void describe(HMENU m, const MenuModel& model, int depth, std::string& out) {
  const int n = GetMenuItemCount(m);
  for (int i = 0; i < n; ++i) {
    wchar_t buf[1024];
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
    mi.dwTypeData = buf;
    mi.cch = 1023;
    if (!GetMenuItemInfoW(m, static_cast<UINT>(i), TRUE, &mi)) continue;
    if (mi.fType & MFT_SEPARATOR) {
      out += strf("{}\tsep\t0\t-\n", depth);  // as the model writes its separators
      continue;
    }
    std::wstring shown;
    for (UINT k = 0; k < mi.cch; ++k) {
      if (buf[k] == L'&' && k + 1 < mi.cch) ++k;  // "&&" shows one '&'
      shown += buf[k];
    }
    // Whether an item has a tick box at all is the model's; whether it is ticked, the menu's.
    const MenuId id = static_cast<MenuId>(mi.wID - 1);
    const bool check = !mi.hSubMenu && mi.wID > 0 && model.exists(id) && model.at(id).check;
    out += strf("{}\t{}{}\t{}\t{}\n", depth, from_wstring(shown), mi.hSubMenu ? ">" : "",
                (mi.fState & MFS_GRAYED) ? 0 : 1, check ? ((mi.fState & MFS_CHECKED) ? "1" : "0") : "-");
    if (mi.hSubMenu) describe(mi.hSubMenu, model, depth + 1, out);
  }
}

}  // namespace

HMENU build_native_menu(const MenuModel& model) { return build(model, model.root()); }

std::string describe_native_menu(HMENU menu, const MenuModel& model) {
  std::string out;
  describe(menu, model, 0, out);
  return out;
}

}  // namespace tovmira
