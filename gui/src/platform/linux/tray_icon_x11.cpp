// XEmbed system-tray icon. The icon window is withdrawn before the dock request and says
// "mapped" in _XEMBED_INFO, so the host maps it at its own size; when a new host takes the
// tray selection (its MANAGER message on the root window) the icon docks again.
#include <FL/Fl.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <deque>
#include <optional>
#include <thread>

#include "foundations/text.hpp"
#include "platform/tray_icon.hpp"
#include "ui_pieces.hpp"

// FLTK owns its selections through this window (exported, though not in the public header).
extern Window fl_message_window;

namespace tovmira {
namespace {

constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr long XEMBED_MAPPED = 1;

Atom atom(const char* name) { return XInternAtom(fl_display, name, False); }

Atom tray_selection() { return atom(strf("_NET_SYSTEM_TRAY_S{}", fl_screen).c_str()); }

Window tray_owner() { return XGetSelectionOwner(fl_display, tray_selection()); }

void set_utf8_property(Window w, const char* name, const std::string& value) {
  XChangeProperty(fl_display, w, atom(name), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

class IconWindow;
IconWindow* the_icon = nullptr;  // the handler of root messages finds it here

class IconWindow final : public Fl_Window, public TrayIcon {
 public:
  IconWindow() : Fl_Window(24, 24) {
    border(0);
    xclass("tovmira");
    end();
  }
  ~IconWindow() override {
    Fl::remove_handler(&IconWindow::root_handler);
    the_icon = nullptr;
  }

  void set_image(const std::vector<uint8_t>& rgba64) override {
    pixels_ = rgba64;
    image_ = std::make_unique<Fl_RGB_Image>(pixels_.data(), 64, 64, 4);
    scaled_.reset();
    redraw();
  }
  void set_tooltip(const std::string& text) override {
    set_tooltip_text(this, text);
    if (shown()) set_utf8_property(fl_xid(this), "_NET_WM_NAME", text);
    tooltip_ = text;
  }
  void set_menu(MenuModel* model) override { model_ = model; }
  std::vector<MenuId> take_events() override {
    std::vector<MenuId> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }
  void publish_menu() override {
    if (!model_ || !shown()) return;
    std::vector<Fl_Menu_Item> items;
    std::deque<std::string> labels;
    build_items(items, labels);
    std::string text = describe_items(items);
    if (text == published_) return;
    published_ = std::move(text);
    set_utf8_property(fl_xid(this), "TOVMIRA_MENU", published_);
    XFlush(fl_display);
  }

  // Shows the window, withdraws it and asks the host to dock it.
  bool dock() {
    const Window owner = tray_owner();
    if (owner == None) return false;
    if (!shown()) show();
    const Window xid = fl_xid(this);
    XWithdrawWindow(fl_display, xid, fl_screen);
    XSync(fl_display, False);
    const long info[2] = {0, XEMBED_MAPPED};
    XChangeProperty(fl_display, xid, atom("_XEMBED_INFO"), atom("_XEMBED_INFO"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    set_utf8_property(xid, "_NET_WM_NAME", tooltip_);
    published_.clear();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = owner;
    ev.xclient.message_type = atom("_NET_SYSTEM_TRAY_OPCODE");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = SYSTEM_TRAY_REQUEST_DOCK;
    ev.xclient.data.l[2] = static_cast<long>(xid);
    XSendEvent(fl_display, owner, False, NoEventMask, &ev);
    XSync(fl_display, False);
    return true;
  }

  void watch_root() {
    the_icon = this;
    const Window root = RootWindow(fl_display, fl_screen);
    XWindowAttributes a{};
    XGetWindowAttributes(fl_display, root, &a);
    XSelectInput(fl_display, root, a.your_event_mask | StructureNotifyMask);
    Fl::add_handler(&IconWindow::root_handler);
  }

  int handle(int event) override {
    if (event == FL_PUSH) {
      popup();
      return 1;
    }
    return Fl_Window::handle(event);
  }

  void draw() override {
    fl_color(fl_rgb_color(0x14, 0x1B, 0x24));
    fl_rectf(0, 0, w(), h());
    if (!image_) return;
    if (!scaled_ || scaled_->w() != w() || scaled_->h() != h())
      scaled_.reset(static_cast<Fl_RGB_Image*>(image_->copy(w(), h())));
    scaled_->draw(0, 0);
  }

 private:
  static int root_handler(int) {
    const XEvent* e = fl_xevent;
    if (!the_icon || !e || e->type != ClientMessage) return 0;
    if (e->xclient.message_type != atom("MANAGER") ||
        static_cast<Atom>(e->xclient.data.l[1]) != tray_selection())
      return 0;
    the_icon->dock();
    return 1;
  }

  void add_items(MenuId parent, std::vector<Fl_Menu_Item>& items, std::deque<std::string>& labels) {
    // The divider goes on the last item of this level: after a submenu, items.back() is the
    // submenu's terminator, not its title.
    std::optional<std::size_t> last;
    for (MenuId id : model_->children(parent)) {
      const MenuItem& m = model_->at(id);
      if (m.separator) {
        if (last) items[*last].flags |= FL_MENU_DIVIDER;
        continue;
      }
      last = items.size();
      // Set directly (never through add(), which splits at '/'); '&' and '@' shown as themselves.
      labels.push_back(fltk_literal(m.text, true));
      Fl_Menu_Item it{};
      it.text = labels.back().c_str();
      it.user_data_ = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
      if (!m.enabled) it.flags |= FL_MENU_INACTIVE;
      if (m.check) it.flags |= FL_MENU_TOGGLE | (m.ticked ? FL_MENU_VALUE : 0);
      if (m.submenu) it.flags |= FL_SUBMENU;
      items.push_back(it);
      if (m.submenu) {
        add_items(id, items, labels);
        items.push_back(Fl_Menu_Item{});
      }
    }
  }

  void build_items(std::vector<Fl_Menu_Item>& items, std::deque<std::string>& labels) {
    add_items(model_->root(), items, labels);
    items.push_back(Fl_Menu_Item{});
  }

  // What the popup shows, in the rows of MenuModel::describe ("sep" for a divider), for tests.
  std::string describe_items(const std::vector<Fl_Menu_Item>& items) const {
    std::string out;
    std::vector<bool> divider_after_submenu;
    int depth = 0;
    const auto divider = [&](int d) { out += strf("{}\tsep\t1\t-\n", d); };
    for (const Fl_Menu_Item& it : items) {
      if (!it.text) {
        --depth;
        if (divider_after_submenu.empty()) break;
        if (divider_after_submenu.back()) divider(depth);
        divider_after_submenu.pop_back();
        continue;
      }
      const auto id = static_cast<MenuId>(reinterpret_cast<uintptr_t>(it.user_data_));
      const MenuItem& m = model_->at(id);
      out += strf("{}\t{}\t{}\t{}\n", depth, m.text + ((it.flags & FL_SUBMENU) ? ">" : ""),
                  (it.flags & FL_MENU_INACTIVE) ? 0 : 1,
                  (it.flags & FL_MENU_TOGGLE) ? ((it.flags & FL_MENU_VALUE) ? "1" : "0") : "-");
      const bool has_divider = (it.flags & FL_MENU_DIVIDER) != 0;
      if (it.flags & FL_SUBMENU) {
        divider_after_submenu.push_back(has_divider);
        ++depth;
      } else if (has_divider) {
        divider(depth);
      }
    }
    return out;
  }

  void popup() {
    if (!model_) return;
    std::vector<Fl_Menu_Item> items;
    std::deque<std::string> labels;
    build_items(items, labels);
    const Fl_Menu_Item* picked = items[0].popup(Fl::event_x(), Fl::event_y());
    if (!picked || picked->submenu()) return;
    const auto id = static_cast<MenuId>(reinterpret_cast<uintptr_t>(picked->user_data_));
    if (!model_->exists(id)) return;
    const MenuItem& m = model_->at(id);
    if (!m.enabled) return;
    if (m.check) model_->set_ticked(id, !m.ticked);  // the popup does not flip it
    events_.push_back(id);
  }

  std::vector<uint8_t> pixels_;
  std::unique_ptr<Fl_RGB_Image> image_, scaled_;
  MenuModel* model_ = nullptr;
  std::deque<MenuId> events_;
  std::string tooltip_, published_;
};

}  // namespace

std::unique_ptr<TrayIcon> create_tray_icon(const std::vector<uint8_t>& rgba64, const std::string& tooltip,
                                           std::chrono::milliseconds wait) {
  fl_open_display();
  // At login the tray may start before the panel: give the host time to appear.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (tray_owner() == None) {
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto icon = std::make_unique<IconWindow>();
  icon->set_image(rgba64);
  icon->set_tooltip(tooltip);
  icon->watch_root();
  if (!icon->dock()) return nullptr;
  return icon;
}

bool copy_to_clipboard(const std::string& text) {
  fl_open_display();
  Fl::copy(text.data(), static_cast<int>(text.size()), 1);
  return fl_message_window != 0 && XGetSelectionOwner(fl_display, atom("CLIPBOARD")) == fl_message_window;
}

}  // namespace tovmira
