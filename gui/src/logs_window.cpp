// The Logs window (the daemon's recent lines, polled while shown) and the About window.
#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <cstdlib>
#include <vector>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "icon.hpp"
#include "join_code.hpp"
#include "tray_menu.hpp"
#include "app_windows.hpp"
#include "window_style.hpp"
#include "ui_pieces.hpp"

namespace tovmira {

struct LogsWindow {
  GuiState* g = nullptr;
  Fl_Double_Window* window = nullptr;
  Fl_Text_Buffer* buffer = nullptr;
  Fl_Text_Display* display = nullptr;
  ~LogsWindow() {
    delete window;
    delete buffer;
  }
  std::string text() const {
    char* t = buffer->text();
    std::string s = t ? t : "";
    std::free(t);
    return s;
  }
};

struct AboutWindow {
  Fl_Double_Window* window = nullptr;
  std::vector<uint8_t> logo_pixels;  // the logo image points into these
  std::unique_ptr<Fl_RGB_Image> logo;
  GuiState* g = nullptr;
  ~AboutWindow() { delete window; }
};

namespace {

void on_copy_all_logs(Fl_Widget*, void* data) {
  auto& w = *static_cast<LogsWindow*>(data);
  if (w.g->shell) (void)w.g->shell->copy_to_clipboard(w.text());
}

void on_open_data_folder(Fl_Widget*, void* data) {
  GuiState& g = *static_cast<LogsWindow*>(data)->g;
  if (!g.shell) return;
  auto dir = g.shell->datadir();
  if (!dir) return;
  if (auto checked = checked_data_folder(*dir)) g.shell->open_with_desktop(*checked);
}

void on_open_project_page(Fl_Widget*, void* data) {
  GuiState& g = *static_cast<AboutWindow*>(data)->g;
  if (g.shell) g.shell->open_with_desktop(std::string(identity_get("app.github")));
}

Fl_Box* centred(int y, int h, const std::string& text, int size) {
  auto* b = new Fl_Box(20, y, 400, h);
  b->copy_label(fltk_literal(text, false).c_str());
  b->labelsize(size);
  b->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  return b;
}

}  // namespace

WindowPtr<LogsWindow> build_logs_window(GuiState& g) {
  WindowPtr<LogsWindow> w(new LogsWindow());
  w->g = &g;
  w->window = make_app_window(860, 520, strf("{} — Logs", app_name()));
  w->window->begin();
  w->buffer = new Fl_Text_Buffer();
  w->display = new Fl_Text_Display(10, 10, 840, 455);
  w->display->buffer(w->buffer);
  w->display->textfont(FL_COURIER);
  w->display->textsize(13);
  w->display->textcolor(rgb(0xE6ECF2));
  w->display->color(rgb(0x0E141B));
  w->display->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  auto* copy = new Fl_Button(10, 475, 120, 34, "Copy all");
  copy->callback(on_copy_all_logs, w.get());
  auto* open = new Fl_Button(140, 475, 160, 34, "Open data folder");
  open->callback(on_open_data_folder, w.get());
  auto* close = new Fl_Button(750, 475, 100, 34, "Close");
  close->callback(hide_window_closure, w->window);
  w->window->end();
  w->window->resizable(w->display);
  w->window->size_range(560, 260);
  return w;
}

void show_logs_window(GuiState& g, LogsWindow& w) {
  send_request(g, req::logs, "logs", "500");
  show_in_work_area(w.window);
}

void logs_reply(LogsWindow& w, const TrayResult& r) {
  if (!r || w.text() == *r) return;  // equal text: the user's scrolling and selection stay
  w.buffer->text(r->c_str());
  const int lines = w.display->count_lines(0, w.buffer->length(), true);
  w.display->scroll(lines, 0);
}

bool logs_window_shown(const LogsWindow& w) { return w.window->visible(); }

WindowPtr<AboutWindow> build_about_window(GuiState& g) {
  WindowPtr<AboutWindow> w(new AboutWindow());
  w->g = &g;
  w->window = make_app_window(440, 360, strf("About {}", app_name()));
  w->window->begin();
  auto* logo = new Fl_Box(170, 15, 100, 100);
  w->logo_pixels = render_icon(96, IconState::on, true);
  if (w->logo_pixels.size() == 96u * 96u * 4u) {
    w->logo = std::make_unique<Fl_RGB_Image>(w->logo_pixels.data(), 96, 96, 4);
    logo->image(w->logo.get());
  }
  auto* name = centred(120, 30, std::string(app_name()), 22);
  name->labelfont(FL_HELVETICA_BOLD);
  centred(152, 22, strf("Version {}", app_version()), 14);
  centred(176, 34, std::string(identity_get("app.description")), 12);
  auto* github = accent_button(new Fl_Button(120, 255, 200, 34, "Open on GitHub"));
  github->callback(on_open_project_page, w.get());
  auto* address = centred(294, 20, std::string(identity_get("app.github")), 11);
  address->labelcolor(rgb(COLOUR_ACCENT));
  auto* close = new Fl_Button(170, 320, 100, 28, "Close");
  close->callback(hide_window_closure, w->window);
  w->window->end();
  return w;
}

void show_about_window(AboutWindow& w) { show_in_work_area(w.window); }

void WindowDeleter::operator()(LogsWindow* w) const { delete w; }

void WindowDeleter::operator()(AboutWindow* w) const { delete w; }

}  // namespace tovmira
