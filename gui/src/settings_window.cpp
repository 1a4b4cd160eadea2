// The Network settings window: the core's settings as a form, filled from getcfg and sent
// back whole with setcfg.
#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Secret_Input.H>

#include <vector>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "settings_form.hpp"
#include "tray_menu.hpp"
#include "app_windows.hpp"
#include "window_style.hpp"
#include "ui_pieces.hpp"

namespace tovmira {

struct SettingsWindow;
// Data for one Show/Hide button. It carries the key, not a row pointer, because `rows` may move
// its elements while the window is being built.
struct RowCallback {
  SettingsWindow* w;
  std::string key;
};

struct SettingsRow {
  const SettingsFieldSpec* spec = nullptr;
  FormField field;
  Fl_Button* show_hide = nullptr;
};

// Owns the FLTK window, which in turn deletes its child widgets; the widget pointers kept here and
// in `rows` are borrowed and die with it.
struct SettingsWindow final : ActionWindow {
  GuiState* g = nullptr;
  AppWindows* owner = nullptr;
  Fl_Double_Window* window = nullptr;
  std::vector<SettingsRow> rows;
  std::vector<Fl_Widget*> action_buttons;
  Fl_Box* status = nullptr;
  // Held by pointer because each button keeps the raw address as its callback data, and that
  // address must survive growth of the vector.
  std::vector<std::unique_ptr<RowCallback>> row_callbacks;  // the Show/Hide buttons' keys

  ~SettingsWindow() override { delete window; }
  // FLTK's shown() stays true for a minimised window while visible() does not, so a minimised
  // window counts as not shown.
  bool shown() const override { return window->shown() && window->visible(); }
  void enable_buttons() override {
    for (Fl_Widget* b : action_buttons) b->activate();
  }
  void set_status(const std::string& text, bool error) override { set_status_line(status, text, error); }
  void hide() override { window->hide(); }

  SettingsRow* row(std::string_view key) {
    for (auto& r : rows)
      if (r.spec->key == key) return &r;
    return nullptr;
  }
};

namespace {

void on_toggle_secret_row(Fl_Widget*, void* data) {
  auto* rc = static_cast<RowCallback*>(data);
  SettingsRow* r = rc->w->row(rc->key);
  if (!r) return;
  // label() stores the pointer without copying the text, which is fine for string literals.
  r->show_hide->label(toggle_secret_visible(r->field) ? "Hide" : "Show");
}

void on_generate_secret(Fl_Widget*, void* data) {
  auto* w = static_cast<SettingsWindow*>(data);
  // This just sends the request and leaves the form as it is; settings_secret_reply is what writes
  // a secret into the row.
  send_request(*w->g, req::gensecret, "gensecret");
}

void on_port_mapping_checkbox(Fl_Widget* widget, void*) {
  auto* box = static_cast<Fl_Check_Button*>(widget);
  // The warning is for ticking; unticking needs no consent. Declining it clears the box again, so
  // the next save sends port_mapping=false.
  if (!box->value()) return;
  if (!message_box(std::string(PORT_MAPPING_WARNING), MessageKind::Warning, "Enable at my own risk", true))
    box->value(0);
}

// The form's text and note, or none (with the reason in red) when nothing may be sent.
std::optional<CollectedSettings> collect_settings_text(SettingsWindow& w) {
  std::vector<FormValue> values;
  for (const auto& r : w.rows) {
    FormValue v;
    v.spec = r.spec;
    v.text = settings_field_get(r.field);
    v.ticked = r.spec->kind == FieldKind::Check && v.text == "true";
    values.push_back(std::move(v));
  }
  CollectedSettings c = collect_settings_values(values);
  // The cleaned name is written back before the refusal check, so the field shows it even when
  // another row stops the save.
  if (c.name_field)
    if (SettingsRow* r = w.row("name")) settings_field_set(r->field, *c.name_field);
  if (!c.refusal.empty()) {
    w.set_status(c.refusal, true);
    return std::nullopt;
  }
  return c;
}

void save(SettingsWindow& w, bool connect) {
  auto c = collect_settings_text(w);
  if (!c) return;
  // Base64 packs the multi-line text into one argument without line breaks. If the action does not
  // start, the buttons stay active and the earlier note is left alone.
  if (!start_pending_action(*w.g, PendingActionOrigin::Settings,
                            connect ? PendingActionKind::Connect : PendingActionKind::Save,
                            connect ? req::setcfg_start : req::setcfg, "setcfg", base64_encode_standard(c->text)))
    return;
  // Assigned even when this save has no note, which clears one left by an earlier save.
  w.owner->save_note = c->note;  // this save's own; the end of its action takes it
  // Blocks a second save or a new random secret while this one is pending; enable_buttons()
  // reverses it. Cancel is not in the list and stays usable.
  for (Fl_Widget* b : w.action_buttons) b->deactivate();
  w.set_status("Saving…", false);
}

void on_save_settings(Fl_Widget*, void* data) { save(*static_cast<SettingsWindow*>(data), false); }
void on_save_and_connect_settings(Fl_Widget*, void* data) { save(*static_cast<SettingsWindow*>(data), true); }
void on_close_settings(Fl_Widget*, void* data) {
  close_dialog(*static_cast<SettingsWindow*>(data)->g, PendingActionOrigin::Settings);
}

// The new widget joins whichever FLTK group is open. The label is copied because the caller's
// string lasts for one loop round. A cast of the result to Fl_Secret_Input is valid only when
// `secret` is true.
Fl_Input* row_input(int x, int y, int w, const char* label, bool secret) {
  Fl_Input* in = secret ? new Fl_Secret_Input(x, y, w, 26) : new Fl_Input(x, y, w, 26);
  in->copy_label(label);
  in->align(FL_ALIGN_LEFT);
  return in;
}

}  // namespace

WindowPtr<SettingsWindow> build_settings_window(GuiState& g, AppWindows& owner) {
  WindowPtr<SettingsWindow> s(new SettingsWindow());
  s->g = &g;
  s->owner = &owner;
  // H starts at 0, which settings_window_height treats as unknown, so a height that is not filled
  // in gives 926.
  int X, Y, W, H = 0;
  Fl::screen_work_area(X, Y, W, H, 0);
  const int height = settings_window_height(H);
  s->window = make_app_window(594, height, strf("{} — Settings", app_name()));
  s->window->begin();
  window_heading(20, 10, 540, 30, "Network settings", 18);

  // Ends at height - 100, exactly where the footer begins.
  auto* scroll = new Fl_Scroll(0, 50, 594, height - 150);
  scroll->type(Fl_Scroll::VERTICAL);
  scroll->box(FL_FLAT_BOX);
  scroll->color(rgb(0x141B24));
  scroll->scrollbar_size(12);
  for (std::size_t i = 0; i < SETTINGS_FIELDS.size(); ++i) {
    const SettingsFieldSpec& spec = SETTINGS_FIELDS[i];
    // One 32-pixel slot per table entry, the note included. The last row starts at 54 + 32 * 23 =
    // 790 and ends at 816, so a 926-high window, whose footer starts at 826, shows them all
    // without scrolling.
    const int y = 54 + 32 * static_cast<int>(i);
    const std::string label(spec.label);
    SettingsRow row;
    row.spec = &spec;
    switch (spec.kind) {
      case FieldKind::Text:
        row.field.shape = FormField::Shape::Text;
        row.field.input = row_input(230, y, 330, label.c_str(), false);
        if (spec.key == "name") {
          row.field.input->maximum_size(24);
          // tooltip() keeps the pointer and expects a terminated string; data() gives both here
          // because the view covers a whole string literal.
          row.field.input->tooltip(NAME_TOOLTIP.data());
        }
        break;
      case FieldKind::Secret: {
        // The main secret gives up width for a second button: input 230 to 420, Show at 426,
        // Random at 496. Other secret rows run to 490 with Show at 496.
        const bool main_secret = spec.key == "secret";
        const int w = main_secret ? 190 : 260;
        row.field.shape = FormField::Shape::Secret;
        row.field.secret = static_cast<Fl_Secret_Input*>(row_input(230, y, w, label.c_str(), true));
        // A plain input lies exactly over the masked one and starts hidden; showing the text means
        // swapping which of the two is visible.
        row.field.input = row_input(230, y, w, label.c_str(), false);
        row.field.input->hide();
        if (main_secret) {
          auto* random = new Fl_Button(496, y, 64, 26, "Random");
          random->tooltip("Generate a strong random secret");
          random->callback(on_generate_secret, s.get());
          s->action_buttons.push_back(random);
        }
        row.show_hide = new Fl_Button(main_secret ? 426 : 496, y, 64, 26, "Show");
        row.show_hide->tooltip("Show or hide the text");
        s->row_callbacks.push_back(std::make_unique<RowCallback>(RowCallback{s.get(), std::string(spec.key)}));
        row.show_hide->callback(on_toggle_secret_row, s->row_callbacks.back().get());
        break;
      }
      case FieldKind::Check:
        row.field.shape = FormField::Shape::Check;
        row.field.check = new Fl_Check_Button(230, y, 330, 26);
        row.field.check->copy_label(label.c_str());
        if (spec.key == "port_mapping") {
          row.field.check->tooltip("Ask the router to open this device's UDP port (off by default; not part of invite codes)");
          row.field.check->callback(on_port_mapping_checkbox);
        }
        break;
      case FieldKind::Note: {
        auto* note = new Fl_Box(230, y - 4, 330, 32);
        note->copy_label(label.c_str());
        note->labelsize(11);
        note->labelcolor(rgb(0x9FB0C2));
        note->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_LEFT | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
        // Continues the for loop, so the note never enters `rows`. That keeps `rows` in step with
        // settings_values_from, on which the filling by index relies.
        continue;
      }
    }
    s->rows.push_back(row);
  }
  // Makes the window the open group again, so the footer widgets stay put instead of scrolling
  // with the rows.
  scroll->end();

  auto* footer = new Fl_Box(0, height - 100, 594, 100);
  footer->box(FL_FLAT_BOX);
  footer->color(rgb(0x1E2834));
  s->status = new Fl_Box(20, height - 94, 540, 36);
  s->status->labelsize(12);
  s->status->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
  auto* cancel = new Fl_Button(20, height - 48, 100, 34, "Cancel");
  cancel->callback(on_close_settings, s.get());
  auto* save_btn = new Fl_Button(280, height - 48, 120, 34, "Save");
  save_btn->callback(on_save_settings, s.get());
  // FLTK reads a single & in a label as a shortcut mark; the doubled one is drawn as one &.
  auto* connect = accent_button(new Fl_Button(410, height - 48, 150, 34, "Save && Connect"));
  connect->callback(on_save_and_connect_settings, s.get());
  s->action_buttons.insert(s->action_buttons.begin(), {save_btn, connect});
  s->window->end();
  s->window->resizable(scroll);
  // The width is fixed at 594, and the height limits are the smallest and largest results of
  // settings_window_height. With the scroll area as the resizable part, extra height goes to the
  // rows.
  s->window->size_range(594, 320, 594, 926);
  s->window->callback(on_close_settings, s.get());
  return s;
}

void fill_settings_window(SettingsWindow& s, const std::string& reply) {
  // Secrets revealed during an earlier use are masked again before the window reappears.
  for (auto& r : s.rows) {
    if (r.show_hide) r.show_hide->label("Show");
    if (r.field.shape == FormField::Shape::Secret && r.field.plain) toggle_secret_visible(r.field);
  }
  const auto values = settings_values_from(parse_getcfg_reply(reply));
  // Row i and value i belong to the same setting because both lists follow the table without the
  // note. Filling overwrites unsaved edits, and a setting absent from the reply becomes blank or
  // unticked.
  for (std::size_t i = 0; i < s.rows.size() && i < values.size(); ++i) {
    const FormValue& v = values[i];
    settings_field_set(s.rows[i].field, v.spec->kind == FieldKind::Check ? (v.ticked ? "true" : "false") : v.text);
  }
  show_in_work_area(s.window);
}

void settings_secret_reply(SettingsWindow& s, const TrayResult& r) {
  // A failed request leaves the current secret in place. A new one is just shown in the form and
  // takes effect through a save.
  if (!r) return;
  if (SettingsRow* row = s.row("secret")) settings_field_set(row->field, *r);
}

ActionWindow& settings_action(SettingsWindow& s) { return s; }

// Defined here because delete needs the complete type to run the destructor that frees the window.
void WindowDeleter::operator()(SettingsWindow* w) const { delete w; }

}  // namespace tovmira
