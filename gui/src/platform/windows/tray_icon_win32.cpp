// The notification-area icon: Shell_NotifyIconW on a hidden top-level window of the UI thread
// (FLTK's event wait dispatches its messages). A click pops up a native TrackPopupMenu built
// from the model each time. Top-level, not message-only: only top-level windows receive the
// TaskbarCreated broadcast (after which the icon is added again) and can take the foreground,
// which the popup needs to close when the user clicks elsewhere. At sign-in the tray may start
// before the shell: it keeps running, tries again every 2 s and adds the icon at TaskbarCreated.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <deque>

#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/tray_icon.hpp"
#include "platform/windows/native_menu.hpp"
#include "platform/windows/shell_notify.hpp"
#include "platform/windows/win_run.hpp"

namespace tovmira {
namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT ICON_ID = 1;
const wchar_t* const WINDOW_CLASS = L"TovmiraTrayIconWindow";

constexpr UINT_PTR RETRY_TIMER = 1;

HWND the_window = nullptr;  // the clipboard's owner
ShellNotify notify_fn = nullptr;
UINT retry_period_ms = 2000;

BOOL notify(DWORD message, NOTIFYICONDATAW& data) {
  return (notify_fn ? notify_fn : &Shell_NotifyIconW)(message, &data);
}

HICON make_icon(const std::vector<uint8_t>& rgba64) {
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = 64;
  bi.bV5Height = -64;  // top-down
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* px = static_cast<uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < rgba64.size() && i < 64u * 64u * 4u; i += 4) {
    px[i] = rgba64[i + 2];
    px[i + 1] = rgba64[i + 1];
    px[i + 2] = rgba64[i];
    px[i + 3] = rgba64[i + 3];
  }
  HBITMAP mask = CreateBitmap(64, 64, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmMask = mask;
  ii.hbmColor = color;
  HICON icon = CreateIconIndirect(&ii);
  DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

// Writes a file through a temporary beside it, so that a reader never sees half of it.
void publish_file(const std::string& path, const std::string& text) {
  const std::wstring target = to_wstring(path), tmp = target + L".tmp";
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  CloseHandle(h);
  if (ok) MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  else DeleteFileW(tmp.c_str());
}

class NotifyIcon final : public TrayIcon {
 public:
  NotifyIcon() = default;
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;
  ~NotifyIcon() override {
    if (hwnd_) {
      if (added_) {
        NOTIFYICONDATAW nid = base();
        notify(NIM_DELETE, nid);
      }
      DestroyWindow(hwnd_);
    }
    if (icon_) DestroyIcon(icon_);
    the_window = nullptr;
  }

  bool create(const std::vector<uint8_t>& rgba64, const std::string& tooltip) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &NotifyIcon::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&wc);
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, L"tovmira", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            wc.hInstance, nullptr);
    if (!hwnd_) return false;
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    the_window = hwnd_;
    icon_ = make_icon(rgba64);
    tooltip_ = tooltip;
    if (!add()) std::fputs("the notification area is not there yet: the icon follows when the shell is up\n", stderr);
    return true;
  }

  void set_image(const std::vector<uint8_t>& rgba64) override {
    HICON next = make_icon(rgba64);
    if (!next) return;
    NOTIFYICONDATAW nid = base();
    nid.uFlags = NIF_ICON;
    nid.hIcon = next;
    if (added_) notify(NIM_MODIFY, nid);
    if (icon_) DestroyIcon(icon_);
    icon_ = next;
  }
  void set_tooltip(const std::string& text) override {
    tooltip_ = text;
    NOTIFYICONDATAW nid = base();
    nid.uFlags = NIF_TIP;
    fill_tip(nid);
    if (added_) notify(NIM_MODIFY, nid);
  }
  void set_menu(MenuModel* model) override { model_ = model; }
  std::vector<MenuId> take_events() override {
    std::vector<MenuId> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }
  // For tests: TOVMIRA_MENU_FILE names a file that gets the menu as the popup would show it
  // (read back from a built native menu, dividers included) and, in "{file}.tooltip", the
  // tooltip as handed to the shell.
  void publish_menu() override {
    if (!model_) return;
    static const std::optional<std::string> file = get_env("TOVMIRA_MENU_FILE");
    if (!file || file->empty()) return;
    HMENU m = build_native_menu(*model_);
    const std::string text = describe_native_menu(m, *model_);
    DestroyMenu(m);
    if (text != published_) {
      published_ = text;
      publish_file(*file, text);
    }
    if (tooltip_ != published_tip_) {
      published_tip_ = tooltip_;
      publish_file(*file + ".tooltip", shown_tip());
    }
  }

 private:
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = ICON_ID;
    return nid;
  }
  // The shell holds at most 127 characters of tooltip.
  std::wstring tip_units() const {
    std::wstring w = to_wstring(tooltip_);
    if (w.size() > 127) w.resize(127);
    if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
    return w;
  }
  std::string shown_tip() const { return from_wstring(tip_units()); }
  void fill_tip(NOTIFYICONDATAW& nid) const {
    const std::wstring w = tip_units();
    std::copy(w.begin(), w.end(), nid.szTip);
    nid.szTip[w.size()] = 0;
  }
  // Adds the icon with the picture and tooltip of now; on failure the timer tries again. A
  // busy shell may report a failure for an add it did: then the icon is there to modify.
  bool add() {
    NOTIFYICONDATAW nid = base();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_TRAY_CALLBACK;
    nid.hIcon = icon_;
    fill_tip(nid);
    added_ = notify(NIM_ADD, nid) != FALSE || notify(NIM_MODIFY, nid) != FALSE;
    if (added_) KillTimer(hwnd_, RETRY_TIMER);
    else SetTimer(hwnd_, RETRY_TIMER, retry_period_ms, nullptr);
    return added_;
  }

  void popup() {
    if (!model_) return;
    HMENU m = build_native_menu(*model_);
    POINT pt{};
    GetCursorPos(&pt);
    // The popup closes on a click elsewhere only when its owner is the foreground window.
    SetForegroundWindow(hwnd_);
    const UINT cmd = static_cast<UINT>(
        TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd_,
                       nullptr));
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(m);
    if (cmd == 0) return;
    const auto id = static_cast<MenuId>(cmd - 1);
    if (!model_->exists(id)) return;
    const MenuItem& it = model_->at(id);
    if (!it.enabled || it.submenu || it.separator) return;
    if (it.check) model_->set_ticked(id, !it.ticked);
    events_.push_back(id);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      if (msg == self->taskbar_created_ && msg != 0) {  // the shell is (back) up: dock again
        self->add();
        return 0;
      }
      if (msg == WM_TIMER && wp == RETRY_TIMER) {
        if (!self->added_) self->add();
        return 0;
      }
      if (msg == WM_TRAY_CALLBACK && wp == ICON_ID) {
        const UINT what = LOWORD(lp);
        if (what == WM_LBUTTONUP || what == WM_RBUTTONUP) self->popup();
        return 0;
      }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  bool added_ = false;  // in the notification area
  MenuModel* model_ = nullptr;
  std::deque<MenuId> events_;
  std::string tooltip_, published_, published_tip_;
};

}  // namespace

void set_shell_notify_for_tests(ShellNotify fn, UINT retry_ms) {
  notify_fn = fn;
  retry_period_ms = retry_ms;
}

std::unique_ptr<TrayIcon> create_tray_icon(const std::vector<uint8_t>& rgba64, const std::string& tooltip,
                                           std::chrono::milliseconds) {
  // No wait for the shell here: the icon window takes the icon in when the shell comes.
  auto icon = std::make_unique<NotifyIcon>();
  if (!icon->create(rgba64, tooltip)) return nullptr;
  return icon;
}

bool copy_to_clipboard(const std::string& text) {
  const std::wstring w = to_wstring(text);
  // Another program may hold the clipboard for a moment.
  bool open = false;
  for (int i = 0; i < 10 && !(open = OpenClipboard(the_window)); ++i) Sleep(20);
  if (!open) return false;
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  if (!mem) {
    CloseClipboard();
    return false;
  }
  auto* p = static_cast<wchar_t*>(GlobalLock(mem));
  std::copy(w.begin(), w.end(), p);
  p[w.size()] = 0;
  GlobalUnlock(mem);
  EmptyClipboard();
  if (!SetClipboardData(CF_UNICODETEXT, mem)) {
    GlobalFree(mem);
    CloseClipboard();
    return false;
  }
  CloseClipboard();
  return true;
}

}  // namespace tovmira
