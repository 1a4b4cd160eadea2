// The Join a network window: takes an invite code, says live what kind it is, and hands it to
// the daemon with `join`.
#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>

#include <vector>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "join_code.hpp"
#include "tray_menu.hpp"
#include "app_windows.hpp"
#include "window_style.hpp"
#include "ui_pieces.hpp"

namespace tovmira {

struct JoinWindow final : ActionWindow {
  GuiState* g = nullptr;
  ScrollWindow sw;
  Fl_Text_Buffer* buffer = nullptr;
  Fl_Text_Editor* editor = nullptr;
  Fl_Box* check_line = nullptr;
  Fl_Box* password_label = nullptr;
  FormField password;
  Fl_Button* show_hide = nullptr;
  Fl_Box* password_hint = nullptr;
  Fl_Box* status = nullptr;
  std::vector<Fl_Widget*> action_buttons;
  bool busy = false;  // set while the window changes its own fields

  ~JoinWindow() override {
    delete sw.window;  // the editor first, then the buffer it shows
    delete buffer;
  }
  bool shown() const override { return sw.window->shown() && sw.window->visible(); }
  void enable_buttons() override {
    for (Fl_Widget* b : action_buttons) b->activate();
  }
  void set_status(const std::string& text, bool error) override { set_status_line(status, text, error); }
  void hide() override { sw.window->hide(); }

  std::string code_text() const {
    char* t = buffer->text();
    std::string s = t ? t : "";
    free(t);
    return s;
  }
};

namespace {

void validate_join_code(JoinWindow& w) {
  const InviteTextKind kind = classify_invite_text(w.code_text());
  const JoinCheck c = join_check(kind, settings_field_get(w.password));
  w.check_line->copy_label(fltk_literal(c.line, false).c_str());
  w.check_line->labelcolor(rgb(c.colour));
  if (c.password_row) {
    w.password_label->show();
    w.password_hint->show();
    w.show_hide->show();
  } else {
    w.password_label->hide();
    w.password_hint->hide();
    w.show_hide->hide();
  }
  show_secret_field(w.password, c.password_row);
  for (Fl_Widget* b : w.action_buttons) c.buttons ? b->activate() : b->deactivate();
  w.sw.window->redraw();
}

void on_code_modified(int, int, int, int, const char*, void* data) {
  auto& w = *static_cast<JoinWindow*>(data);
  if (!w.busy) validate_join_code(w);
}

void on_password_changed(Fl_Widget*, void* data) {
  auto& w = *static_cast<JoinWindow*>(data);
  if (!w.busy) validate_join_code(w);
}

void on_toggle_password(Fl_Widget*, void* data) {
  auto& w = *static_cast<JoinWindow*>(data);
  w.show_hide->label(toggle_secret_visible(w.password) ? "Hide" : "Show");
}

void on_join_submit(JoinWindow& w, bool connect) {
  const std::string code = w.code_text();
  const std::string password = settings_field_get(w.password);
  const InviteTextKind kind = classify_invite_text(code);
  // The password travels in base64 and is then written as one settings line.
  if (kind == InviteTextKind::Locked) {
    if (auto refusal = line_break_refusal("Invite password", password); !refusal.empty()) {
      w.set_status(refusal, true);
      return;
    }
  }
  std::string arg = join_argument(connect ? "connect" : "save", code, password);
  const std::string progress(join_progress_text(kind));
  if (!start_pending_action(*w.g, PendingActionOrigin::Join, connect ? PendingActionKind::Connect : PendingActionKind::Save,
                            connect ? req::join_connect : req::join_save, "join", std::move(arg)))
    return;
  for (Fl_Widget* b : w.action_buttons) b->deactivate();
  w.set_status(progress, false);
}

void on_save_only(Fl_Widget*, void* data) { on_join_submit(*static_cast<JoinWindow*>(data), false); }
void on_save_and_connect(Fl_Widget*, void* data) { on_join_submit(*static_cast<JoinWindow*>(data), true); }
void on_close(Fl_Widget*, void* data) { close_dialog(*static_cast<JoinWindow*>(data)->g, PendingActionOrigin::Join); }

}  // namespace

WindowPtr<JoinWindow> build_join_window(GuiState& g) {
  WindowPtr<JoinWindow> w(new JoinWindow());
  w->g = &g;
  w->sw = make_scroll_window(470, strf("{} — Join a network", app_name()));
  w->sw.scroll->begin();
  window_heading(20, 12, 520, 26, "Join a network", 16);
  make_hint_label(42, 520, 40,
                  "Paste the long invite code you received, or type the short code (like R8WT-JC5N-B3VX — upper or "
                  "lower case, dashes optional).",
                  13);
  w->buffer = new Fl_Text_Buffer();
  w->editor = new Fl_Text_Editor(20, 88, 520, 100);
  w->editor->buffer(w->buffer);
  w->editor->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  w->editor->scrollbar_width(12);
  w->buffer->add_modify_callback(on_code_modified, w.get());
  w->check_line = make_hint_label(194, 520, 36, "", 12);
  w->password_label = new Fl_Box(20, 238, 150, 28, "Invite password");
  w->password_label->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
  w->password.shape = FormField::Shape::Secret;
  w->password.secret = new Fl_Secret_Input(170, 238, 296, 28);
  w->password.input = new Fl_Input(170, 238, 296, 28);
  for (Fl_Input* in : {static_cast<Fl_Input*>(w->password.secret), w->password.input}) {
    in->when(FL_WHEN_CHANGED);
    in->callback(on_password_changed, w.get());
  }
  w->password.input->hide();
  w->show_hide = new Fl_Button(476, 238, 64, 28, "Show");
  w->show_hide->callback(on_toggle_password, w.get());
  w->password_hint = make_hint_label(
      270, 520, 36, "The person who sent the code tells you this password separately (it is not inside the code).", 12);
  w->status = new Fl_Box(20, 312, 520, 36);
  w->status->labelsize(12);
  w->status->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
  auto* cancel = new Fl_Button(20, 410, 100, 34, "Cancel");
  cancel->callback(on_close, w.get());
  auto* save = new Fl_Button(240, 410, 130, 34, "Save only");
  save->tooltip("Save the network settings and connect later");
  save->callback(on_save_only, w.get());
  auto* connect = accent_button(new Fl_Button(380, 410, 160, 34, "Save && Connect"));
  connect->callback(on_save_and_connect, w.get());
  w->action_buttons = {save, connect};
  w->sw.scroll->end();
  w->sw.window->callback(on_close, w.get());
  return w;
}

void show_join_window(JoinWindow& w) {
  w.busy = true;
  w.buffer->text("");
  w.password.secret->value("");
  w.password.input->value("");
  if (w.password.plain) toggle_secret_visible(w.password);
  w.busy = false;
  w.show_hide->label("Show");
  set_status_line(w.status, "", false);
  validate_join_code(w);
  show_in_work_area(w.sw.window);
  w.editor->take_focus();
}

ActionWindow& join_action(JoinWindow& w) { return w; }

void WindowDeleter::operator()(JoinWindow* w) const { delete w; }

}  // namespace tovmira
