// The tray menu as a native popup menu, built anew from the model for each click.
#pragma once
#include <windows.h>

#include <string>

#include "menu_model.hpp"

namespace tovmira {

// Command identifiers are the model's identifiers plus one (0 means nothing was picked).
// Texts are shown literally ('&' doubled); separators, submenus, grey and ticked items as in
// the model. The caller destroys the menu.
HMENU build_native_menu(const MenuModel& model);
// A built menu read back, in the form of MenuModel::describe(): what the popup shows.
std::string describe_native_menu(HMENU menu, const MenuModel& model);

}  // namespace tovmira
