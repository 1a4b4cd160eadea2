// TAP-Windows adapters: the device file, its two control codes, overlapped frame I/O.
#include "platform/tap_device.hpp"

#include <windows.h>

#include <atomic>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {
constexpr DWORD TAP_IOCTL_GET_MAC = 0x220004;
constexpr DWORD TAP_IOCTL_SET_MEDIA_STATUS = 0x220018;

HANDLE as_handle(TapHandle h) { return reinterpret_cast<HANDLE>(h); }
TapError last_error() { return TapError{static_cast<uint32_t>(GetLastError())}; }
}  // namespace

bool tap_error_is_busy(const TapError& e) {
  return e.code == ERROR_SHARING_VIOLATION || e.code == ERROR_ACCESS_DENIED || e.code == ERROR_BUSY;
}

std::string TapError::text() const {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
                           0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = from_wide(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  if (buf != nullptr) LocalFree(buf);
  text = std::string(trim_ascii(text));
  return text.empty() ? strf("error {}", code) : text;
}

struct TapOverlapped::State {
  OVERLAPPED ov;
};

TapOverlapped::TapOverlapped() = default;
TapOverlapped::TapOverlapped(TapOverlapped&&) noexcept = default;
TapOverlapped& TapOverlapped::operator=(TapOverlapped&& o) noexcept {
  if (this != &o) {
    TapOverlapped old(std::move(*this));
    handle = o.handle;
    pending = o.pending;
    state = std::move(o.state);
    o.pending = false;
  }
  return *this;
}

TapOverlapped::~TapOverlapped() {
  if (!state) return;
  if (pending) {
    CancelIo(as_handle(handle));
    DWORD n = 0;
    GetOverlappedResult(as_handle(handle), &state->ov, &n, TRUE);
  }
  if (state->ov.hEvent) CloseHandle(state->ov.hEvent);
}

TapOverlapped new_tap_overlapped(TapHandle handle) {
  TapOverlapped ctx;
  ctx.handle = handle;
  ctx.state = std::make_unique<TapOverlapped::State>();
  ZeroMemory(&ctx.state->ov, sizeof ctx.state->ov);
  ctx.state->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ctx;
}

std::expected<TapHandle, TapError> tap_open_device(const TapAdapter& adapter) {
  auto path = to_wide(strf("\\\\.\\Global\\{}.tap", adapter.guid));
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return reinterpret_cast<TapHandle>(h);
}

// TAP-Windows has one queue per adapter.
std::expected<TapHandle, TapError> tap_open_queue(TapHandle) { return std::unexpected(TapError{ERROR_NOT_SUPPORTED}); }

std::optional<MacAddress> tap_get_mac(TapHandle handle) {
  MacAddress mac{};
  DWORD got = 0;
  if (!DeviceIoControl(as_handle(handle), TAP_IOCTL_GET_MAC, nullptr, 0, mac.data(), 6, &got, nullptr))
    return std::nullopt;
  return mac;
}

bool tap_set_mac(TapHandle, const MacAddress&) { return false; }

bool tap_set_media_status(TapHandle handle, bool connected) {
  uint8_t in[4] = {static_cast<uint8_t>(connected ? 1 : 0), 0, 0, 0};
  uint8_t out[4] = {};
  DWORD got = 0;
  return DeviceIoControl(as_handle(handle), TAP_IOCTL_SET_MEDIA_STATUS, in, 4, out, 4, &got, nullptr) != 0;
}

void tap_close_handle(TapHandle handle) {
  if (handle != TAP_INVALID_HANDLE) CloseHandle(as_handle(handle));
}

std::expected<std::size_t, TapError> tap_read(TapOverlapped& ctx, std::span<uint8_t> buf,
                                              std::chrono::milliseconds wait) {
  if (!ctx.state || !ctx.state->ov.hEvent) return std::unexpected(TapError{ERROR_INVALID_HANDLE});
  HANDLE h = as_handle(ctx.handle);
  OVERLAPPED* ov = &ctx.state->ov;
  if (!ctx.pending) {
    DWORD n = 0;
    if (ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, ov)) return static_cast<std::size_t>(n);
    DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) return std::unexpected(TapError{err});
    ctx.pending = true;
  }
  DWORD w = WaitForSingleObject(ov->hEvent, static_cast<DWORD>(wait.count()));
  if (w == WAIT_TIMEOUT) return 0;
  if (w != WAIT_OBJECT_0) return std::unexpected(last_error());
  DWORD n = 0;
  BOOL ok = GetOverlappedResult(h, ov, &n, FALSE);
  ctx.pending = false;
  if (!ok) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

bool tap_can_try_read(const TapOverlapped&) { return false; }

std::expected<bool, TapError> tap_wait_readable(TapOverlapped&, std::chrono::milliseconds) { return true; }

std::expected<void, TapError> tap_write(TapOverlapped& ctx, TapHandle handle, std::span<const uint8_t> frame) {
  if (!ctx.state || !ctx.state->ov.hEvent) return std::unexpected(TapError{ERROR_INVALID_HANDLE});
  HANDLE h = as_handle(handle);
  if (WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), nullptr, &ctx.state->ov)) return {};
  DWORD err = GetLastError();
  if (err != ERROR_IO_PENDING) return std::unexpected(TapError{err});
  DWORD n = 0;
  GetOverlappedResult(h, &ctx.state->ov, &n, TRUE);
  return {};
}

// TAP-Windows has no super-frames: the packet threads keep to one frame per call.
bool tap_enable_offload(TapOverlapped&) { return false; }
bool tap_can_write_offload(const TapOverlapped&) { return false; }
std::expected<std::size_t, TapError> tap_read_offload(TapOverlapped&, FrameOffload&, std::span<uint8_t>,
                                                      std::chrono::milliseconds) {
  return std::unexpected(TapError{ERROR_NOT_SUPPORTED});
}
std::expected<void, TapError> tap_write_offload(TapOverlapped&, TapHandle, const FrameOffload&,
                                                std::span<const uint8_t>) {
  return std::unexpected(TapError{ERROR_NOT_SUPPORTED});
}

std::expected<std::pair<TapHandle, TapHandle>, TapError> tap_frame_pair() {
  static std::atomic<unsigned> counter{0};
  auto name = to_wide(strf("\\\\.\\pipe\\tovmira-frames-{}-{}", GetCurrentProcessId(), counter.fetch_add(1)));
  auto* wname = reinterpret_cast<const wchar_t*>(name.c_str());
  HANDLE a = CreateNamedPipeW(wname, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                              65536, 65536, 0, nullptr);
  if (a == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  HANDLE b = CreateFileW(wname, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (b == INVALID_HANDLE_VALUE) {
    TapError e = last_error();
    CloseHandle(a);
    return std::unexpected(e);
  }
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ConnectNamedPipe(a, &ov) && GetLastError() == ERROR_IO_PENDING) {
    DWORD n = 0;
    GetOverlappedResult(a, &ov, &n, TRUE);
  }
  if (ov.hEvent) CloseHandle(ov.hEvent);
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(b, &mode, nullptr, nullptr);
  return std::pair<TapHandle, TapHandle>{reinterpret_cast<TapHandle>(a), reinterpret_cast<TapHandle>(b)};
}

}  // namespace tovmira
