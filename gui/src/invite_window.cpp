// The Invite a device window: the short code kept alive by the daemon, and the long code.
#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Secret_Input.H>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "invite_state.hpp"
#include "app_windows.hpp"
#include "window_style.hpp"
#include "ui_pieces.hpp"

namespace tovmira {

struct InviteWindow {
  GuiState* g = nullptr;
  InviteState state;
  ScrollWindow sw;
  Fl_Button* create = nullptr;
  Fl_Box* code_label = nullptr;
  Fl_Button* copy = nullptr;
  Fl_Box* short_status = nullptr;
  Fl_Button* cancel_code = nullptr;
  Fl_Check_Button* lock = nullptr;
  FormField password;
  Fl_Button* show_hide = nullptr;
  Fl_Box* long_status = nullptr;

  ~InviteWindow() { delete sw.window; }
};

namespace {

void set_line(Fl_Box* box, const StatusLine& line) {
  box->copy_label(fltk_literal(line.text, false).c_str());
  box->labelcolor(rgb(line.colour));
}

void draw_state(InviteWindow& w) {
  w.code_label->copy_label(fltk_literal(w.state.code_label, false).c_str());
  w.state.copy_enabled ? w.copy->activate() : w.copy->deactivate();
  w.state.cancel_enabled ? w.cancel_code->activate() : w.cancel_code->deactivate();
  set_line(w.short_status, w.state.short_status);
  set_line(w.long_status, w.state.long_status);
  w.sw.window->redraw();
}

void on_create_short_code(Fl_Widget*, void* data) {
  auto& w = *static_cast<InviteWindow*>(data);
  invite_creating(w.state);
  draw_state(w);
  send_request(*w.g, req::pair_create, "pair-create");
}

void on_copy_short_code(Fl_Widget*, void* data) {
  auto& w = *static_cast<InviteWindow*>(data);
  invite_short_copied(w.state, w.g->shell && w.g->shell->copy_to_clipboard(w.state.live_code));
  draw_state(w);
}

void on_cancel_short_code(Fl_Widget*, void* data) {
  send_request(*static_cast<InviteWindow*>(data)->g, req::pair_cancel, "pair-cancel");
}

void on_lock_checkbox(Fl_Widget*, void* data) {
  auto& w = *static_cast<InviteWindow*>(data);
  if (w.lock->value()) {
    w.password.secret->activate();
    w.password.input->activate();
    w.show_hide->activate();
  } else {
    w.password.secret->deactivate();
    w.password.input->deactivate();
    w.show_hide->deactivate();
  }
}

void on_toggle_password(Fl_Widget*, void* data) {
  auto& w = *static_cast<InviteWindow*>(data);
  w.show_hide->label(toggle_secret_visible(w.password) ? "Hide" : "Show");
}

void on_copy_long_code(Fl_Widget*, void* data) {
  auto& w = *static_cast<InviteWindow*>(data);
  const bool locked = w.lock->value() != 0;
  auto arg = invite_long_request(w.state, locked, locked ? settings_field_get(w.password) : std::string());
  draw_state(w);
  if (arg) send_request(*w.g, req::invite, "invite", *arg);
}

void on_close(Fl_Widget*, void* data) { static_cast<InviteWindow*>(data)->sw.window->hide(); }

Fl_Box* heading(int y, const char* text) { return window_heading(20, y, 520, 26, text, 16); }

}  // namespace

WindowPtr<InviteWindow> build_invite_window(GuiState& g) {
  WindowPtr<InviteWindow> w(new InviteWindow());
  w->g = &g;
  w->sw = make_scroll_window(560, strf("{} — Invite a device", app_name()));
  w->sw.scroll->begin();
  heading(12, "Short code — the easiest");
  make_hint_label(40, 520, 56,
                  "A 12-character code the other device types in “Join a network”. It works for 10 minutes, only "
                  "once, and only while this device stays on. The pairing server sees encrypted data only, never "
                  "the code.",
                  13);
  w->create = accent_button(new Fl_Button(20, 100, 190, 34, "Create short code"));
  w->create->callback(on_create_short_code, w.get());
  w->code_label = new Fl_Box(20, 142, 420, 54, "—");
  w->code_label->labelsize(30);
  w->code_label->labelfont(FL_COURIER_BOLD);
  w->code_label->box(FL_FLAT_BOX);
  w->code_label->color(rgb(0x1E2834));
  w->code_label->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE);
  w->copy = new Fl_Button(450, 152, 90, 34, "Copy");
  w->copy->deactivate();
  w->copy->callback(on_copy_short_code, w.get());
  w->short_status = make_hint_label(202, 390, 40, "", 12);
  w->cancel_code = new Fl_Button(420, 204, 120, 30, "Cancel code");
  w->cancel_code->deactivate();
  w->cancel_code->callback(on_cancel_short_code, w.get());
  auto* sep = new Fl_Box(20, 254, 520, 2);
  sep->box(FL_FLAT_BOX);
  sep->color(rgb(0x1E2834));
  heading(266, "Long code — works without the pairing server");
  make_hint_label(294, 520, 72,
                  "Contains the whole network setup. Sent in a chat it stays usable for ever, so lock it with a "
                  "password and tell the password another way (a call, in person). The network's own secret is not "
                  "weakened by a simple password.",
                  13);
  w->lock = new Fl_Check_Button(20, 372, 200, 28, "Lock with a password");
  w->lock->callback(on_lock_checkbox, w.get());
  w->password.shape = FormField::Shape::Secret;
  w->password.secret = new Fl_Secret_Input(220, 372, 246, 28);
  w->password.input = new Fl_Input(220, 372, 246, 28);
  w->password.input->hide();
  w->password.secret->deactivate();
  w->password.input->deactivate();
  w->show_hide = new Fl_Button(476, 372, 64, 28, "Show");
  w->show_hide->deactivate();
  w->show_hide->callback(on_toggle_password, w.get());
  auto* copy_long = new Fl_Button(20, 410, 190, 34, "Copy long code");
  copy_long->callback(on_copy_long_code, w.get());
  w->long_status = make_hint_label(452, 520, 52, "", 12);
  auto* close = new Fl_Button(440, 512, 100, 34, "Close");
  close->callback(on_close, w.get());
  w->sw.scroll->end();
  w->sw.window->callback(on_close, w.get());
  return w;
}

void show_invite_window(GuiState& g, InviteWindow& w) {
  invite_shown(w.state);
  // A password left revealed would be on screen again when the window reopens.
  if (w.password.plain) toggle_secret_visible(w.password);
  w.show_hide->label("Show");
  draw_state(w);
  show_in_work_area(w.sw.window);
  w.create->take_focus();
  send_request(g, req::pair_status, "pair-status");
}

void invite_reply(GuiState& g, InviteWindow* w, const TrayReply& reply) {
  if (!w) {
    if (reply.code == req::invite && !reply.result && g.shell) g.shell->message_box(reply.result.error(), MessageKind::Error);
    return;
  }
  switch (reply.code) {
    case req::pair_create: invite_create_reply(w->state, reply.result); break;
    case req::pair_status: invite_status_reply(w->state, reply.result); break;
    case req::pair_cancel: invite_cancel_reply(w->state); break;
    case req::invite:
      if (!reply.result) {
        invite_long_failed(w->state, reply.result.error());
      } else if (g.shell && g.shell->copy_to_clipboard(*reply.result)) {
        invite_long_copied(w->state, *reply.result);
      } else if (g.shell) {
        g.shell->message_box("Could not open the clipboard. Here is the invite code to copy by hand:\n\n" + *reply.result,
                             MessageKind::Error);
      }
      break;
    default: return;
  }
  draw_state(*w);
}

bool invite_polling_shown(const InviteWindow& w) { return w.state.pair_polling && w.sw.window->visible(); }

void WindowDeleter::operator()(InviteWindow* w) const { delete w; }

}  // namespace tovmira
