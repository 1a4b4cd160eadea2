// Pieces every tray window shares: the application window, the message box, hint labels,
// status lines, scroll windows and form fields. FLTK; UI thread only.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gui_state.hpp"

class Fl_Box;
class Fl_Check_Button;
class Fl_Double_Window;
class Fl_Input;
class Fl_Scroll;
class Fl_Secret_Input;
class Fl_Widget;
class Fl_Window;

namespace tovmira {

// A text with every '@' doubled (and '&' too when `ampersand`), so FLTK shows it literally.
std::string fltk_literal(std::string_view text, bool ampersand);

// Sets a widget's tooltip (copied, '@' doubled: the text may come from outside). A tooltip on
// screen keeps a pointer to the old text, so it is taken down first; an unchanged text changes
// nothing.
void set_tooltip_text(Fl_Widget* widget, const std::string& text);

// A double-buffered window with the class "tovmira" and the tray's icon.
Fl_Double_Window* make_app_window(int w, int h, const std::string& title);

// Shows the window; the first time placed in the middle of the primary screen's work area,
// so that no panel covers its bottom (the toolkit would centre it on the pointer, within the
// whole screen).
void show_in_work_area(Fl_Window* window);

// Modal; true only when the main button was pressed. Opens centred over the tray window that
// was active (the one it belongs to), else in the middle of the work area.
bool message_box(const std::string& text, MessageKind kind, const std::string& main_label, bool cancel);
// What an open box runs after each wait of its own (the tray's polls and replies); none by
// default. A box opened from inside that turn runs without it.
void set_message_box_turn(std::function<void()> turn);

Fl_Box* make_hint_label(int y, int w, int h, const std::string& text, int label_size);
void set_status_line(Fl_Box* status, const std::string& text, bool error);
// A widget callback that hides the window passed as its data.
void hide_window_closure(Fl_Widget* widget, void* window);

struct ScrollWindow {
  Fl_Double_Window* window = nullptr;
  Fl_Scroll* scroll = nullptr;
};
ScrollWindow make_scroll_window(int content_height, const std::string& title);

struct FormField {
  enum class Shape { Text, Secret, Check } shape = Shape::Text;
  Fl_Input* input = nullptr;          // Text; Secret: the plain input
  Fl_Secret_Input* secret = nullptr;  // Secret
  Fl_Check_Button* check = nullptr;   // Check
  // Secret: the plain input is the one in use. Kept apart from the inputs' visibility, which
  // is lost while the whole row is hidden.
  bool plain = false;
};
void settings_field_set(FormField& f, const std::string& text);
std::string settings_field_get(const FormField& f);
bool toggle_secret_visible(FormField& f);
// Shows or hides a Secret field's row input: the one in use, with its text.
void show_secret_field(FormField& f, bool on);

}  // namespace tovmira
