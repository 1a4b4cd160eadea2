#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <functional>
#include <set>

#include "foundations/config.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "icon.hpp"
#include "platform/tray_icon.hpp"
#include "ui_pieces.hpp"

namespace tovmira {

std::string fltk_literal(std::string_view text, bool ampersand) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '@' || (ampersand && c == '&')) out.push_back(c);
    out.push_back(c);
  }
  return out;
}

void set_tooltip_text(Fl_Widget* widget, const std::string& text) {
  // Tooltips are drawn with FLTK's symbols: "ann@broker" would lose "@broker".
  const std::string shown = fltk_literal(text, false);
  if (widget->tooltip() && shown == widget->tooltip()) return;
  if (Fl_Tooltip::current() == widget) Fl_Tooltip::exit(nullptr);
  widget->copy_tooltip(shown.c_str());
}

namespace {

// The tray's own windows (not the boxes, not the icon's): what a box may belong to.
std::set<const Fl_Window*>& app_windows() {
  static std::set<const Fl_Window*> all;
  return all;
}

// The shown tray window that had the last event, else none.
const Fl_Window* active_app_window() {
  for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w))
    if (w->shown() && w->visible() && app_windows().count(w)) return w;
  return nullptr;
}

std::function<void()>& box_turn() {
  static std::function<void()> turn;
  return turn;
}

}  // namespace

void set_message_box_turn(std::function<void()> turn) { box_turn() = std::move(turn); }

Fl_Double_Window* make_app_window(int w, int h, const std::string& title) {
  auto* win = new Fl_Double_Window(w, h);
  app_windows().insert(win);
  win->copy_label(title.c_str());
  win->xclass("tovmira");
  static const std::vector<uint8_t> pixels = render_icon(64, IconState::on, true);
  static Fl_RGB_Image image(pixels.data(), 64, 64, 4);
  win->icon(&image);
  return win;
}

namespace {

struct KindLook {
  int width, view_width;
  const char* glyph;
  Fl_Color circle;
};

KindLook look(MessageKind k) {
  switch (k) {
    case MessageKind::Error: return {484, 400, "!", fl_rgb_color(0xE5, 0x48, 0x4D)};
    case MessageKind::Warning: return {544, 460, "!", fl_rgb_color(0xF5, 0xA5, 0x24)};
    default: return {484, 400, "i", fl_rgb_color(0x2E, 0xC4, 0xB6)};
  }
}

void set_result(Fl_Widget* w, void* cell) {
  *static_cast<unsigned char*>(cell) = 1;
  w->window()->hide();
}

struct CopyData {
  std::string text;
};
void copy_text(Fl_Widget*, void* data) { (void)copy_to_clipboard(static_cast<CopyData*>(data)->text); }

}  // namespace

bool message_box(const std::string& text, MessageKind kind, const std::string& main_label, bool cancel) {
  const KindLook k = look(kind);
  fl_font(FL_HELVETICA, 14);
  int mw = k.view_width - 40, mh = 0;
  fl_measure(text.c_str(), mw, mh, 0);
  int X, Y, W, H;
  Fl::screen_work_area(X, Y, W, H, 0);
  const int cap = H <= 0 ? 340 : std::clamp(H - 160, 160, 420);
  const int u = std::clamp(mh + 28, 44, std::max(44, cap));
  const std::string name(app_name());
  const std::string title = kind == MessageKind::Error     ? strf("{} — Error", name)
                            : kind == MessageKind::Warning ? strf("{} — Warning", name)
                                                           : name;
  std::unique_ptr<Fl_Double_Window> win(make_app_window(k.width, u + 76, title));
  app_windows().erase(win.get());
  // Over the window it belongs to, else in the middle of the work area; never off screen.
  if (const Fl_Window* owner = active_app_window()) {
    Fl::screen_work_area(X, Y, W, H, owner->x() + owner->w() / 2, owner->y() + owner->h() / 2);
    const int x = owner->x() + (owner->w() - win->w()) / 2, y = owner->y() + (owner->h() - win->h()) / 2;
    win->position(W > 0 ? std::clamp(x, X, std::max(X, X + W - win->w())) : x,
                  H > 0 ? std::clamp(y, Y, std::max(Y, Y + H - win->h())) : y);
  } else if (W > 0 && H > 0) {
    win->position(X + std::max(0, (W - win->w()) / 2), Y + std::max(0, (H - win->h()) / 2));
  }
  auto* glyph = new Fl_Box(FL_OVAL_BOX, 18, 18, 40, 40, k.glyph);
  glyph->color(k.circle);
  glyph->labelcolor(fl_rgb_color(0x0B, 0x1A, 0x2A));
  glyph->labelfont(FL_HELVETICA_BOLD);
  glyph->labelsize(22);
  auto buffer = std::make_unique<Fl_Text_Buffer>();
  buffer->text(text.c_str());
  auto* view = new Fl_Text_Display(70, 16, k.view_width, u);
  view->buffer(buffer.get());
  view->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  view->box(FL_FLAT_BOX);
  view->color(fl_rgb_color(0x14, 0x1B, 0x24));
  view->textcolor(fl_rgb_color(0xE6, 0xEC, 0xF2));
  view->textfont(FL_HELVETICA);
  view->textsize(14);
  view->scrollbar_width(10);
  // FLTK shows the bar unless a spare line is left below the text: the bar only for a text
  // taller than the view may grow.
  if (mh + 28 <= cap) view->scrollbar_align(FL_ALIGN_CENTER);
  const int R = std::max(8 * static_cast<int>(main_label.size()), 60);
  auto* main = new Fl_Button(k.view_width + 34 - R, u + 28, R + 30, 32);
  main->copy_label(fltk_literal(main_label, true).c_str());
  const Fl_Color accent = fl_rgb_color(0x2E, 0xC4, 0xB6), ink = fl_rgb_color(0x0B, 0x1A, 0x2A);
  Fl_Button* cancel_button = nullptr;
  CopyData copy{text};
  if (cancel) {
    cancel_button = new Fl_Button(70, u + 28, 100, 32, "Cancel");
    cancel_button->color(accent);
    cancel_button->labelcolor(ink);
    cancel_button->labelfont(FL_HELVETICA_BOLD);
    main->color(fl_rgb_color(0x5A, 0x3A, 0x12));
  } else {
    auto* copy_button = new Fl_Button(70, u + 28, 90, 32, "Copy");
    copy_button->callback(copy_text, &copy);
    main->color(accent);
    main->labelcolor(ink);
    main->labelfont(FL_HELVETICA_BOLD);
  }
  win->end();
  win->set_modal();
  unsigned char result = 0;
  main->callback(set_result, &result);
  if (cancel_button) cancel_button->callback(hide_window_closure, win.get());
  win->show();
  (void)(cancel_button ? cancel_button->take_focus() : main->take_focus());
  // The tray's polls and replies go on while the box is open (a box opened by them waits alone).
  static bool in_turn = false;
  while (win->shown()) {
    Fl::wait(0.05);
    if (box_turn() && !in_turn && win->shown()) {
      in_turn = true;
      box_turn()();
      in_turn = false;
    }
  }
  view->buffer(nullptr);
  return result == 1;
}

Fl_Box* make_hint_label(int y, int w, int h, const std::string& text, int label_size) {
  auto* b = new Fl_Box(FL_NO_BOX, 20, y, w, h, nullptr);
  b->copy_label(fltk_literal(text, false).c_str());
  b->labelsize(label_size);
  b->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_LEFT | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
  return b;
}

void set_status_line(Fl_Box* status, const std::string& text, bool error) {
  status->copy_label(fltk_literal(text, false).c_str());
  set_tooltip_text(status, text);
  status->labelcolor(error ? fl_rgb_color(0xFF, 0x6B, 0x6B) : fl_rgb_color(0x9F, 0xB0, 0xC2));
  if (status->parent()) status->parent()->redraw();
}

void hide_window_closure(Fl_Widget*, void* window) { static_cast<Fl_Window*>(window)->hide(); }

void show_in_work_area(Fl_Window* window) {
  if (!window->shown()) {
    int X, Y, W, H;
    Fl::screen_work_area(X, Y, W, H, 0);
    if (W > 0 && H > 0)
      window->position(X + std::max(0, (W - window->w()) / 2), Y + std::max(0, (H - window->h()) / 2));
  }
  window->show();
}

ScrollWindow make_scroll_window(int content_height, const std::string& title) {
  int X, Y, W, H;
  Fl::screen_work_area(X, Y, W, H, 0);
  const int h = H <= 0 ? content_height : std::max(std::min(content_height, H - 60), 300);
  ScrollWindow s;
  s.window = make_app_window(560, h, title);
  s.scroll = new Fl_Scroll(0, 0, 560, h);
  s.scroll->type(Fl_Scroll::VERTICAL);
  s.scroll->box(FL_FLAT_BOX);
  s.scroll->color(fl_rgb_color(0x14, 0x1B, 0x24));
  s.scroll->scrollbar_size(12);
  s.window->resizable(s.scroll);
  s.window->size_range(560, 300, 560, content_height);
  return s;
}

void settings_field_set(FormField& f, const std::string& text) {
  switch (f.shape) {
    case FormField::Shape::Text: f.input->value(text.c_str()); break;
    case FormField::Shape::Secret:
      f.input->value(text.c_str());
      f.secret->value(text.c_str());
      break;
    case FormField::Shape::Check: f.check->value(parse_bool(text) ? 1 : 0); break;
  }
}

std::string settings_field_get(const FormField& f) {
  switch (f.shape) {
    case FormField::Shape::Text: return f.input->value();
    case FormField::Shape::Secret: return f.plain ? f.input->value() : f.secret->value();
    case FormField::Shape::Check: return f.check->value() ? "true" : "false";
  }
  return {};
}

bool toggle_secret_visible(FormField& f) {
  if (f.shape != FormField::Shape::Secret) return false;
  const std::string text = settings_field_get(f);
  f.plain = !f.plain;
  (f.plain ? static_cast<Fl_Input*>(f.input) : f.secret)->value(text.c_str());
  show_secret_field(f, true);
  return f.plain;
}

void show_secret_field(FormField& f, bool on) {
  Fl_Input* used = f.plain ? f.input : f.secret;
  Fl_Input* other = f.plain ? static_cast<Fl_Input*>(f.secret) : f.input;
  other->hide();
  if (on) used->show();
  else used->hide();
}

}  // namespace tovmira
