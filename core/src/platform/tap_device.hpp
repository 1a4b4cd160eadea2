// The opened virtual Ethernet adapter: one whole frame per read and per write.
//
// Usage (see adapter/tap_adapter.hpp for opening):
//   auto dev = open_tap_adapter(config_get(cfg, "iface"));        // shared TapDevice
//   TapOverlapped rd = new_tap_overlapped(dev->handle);          // one per thread
//   std::array<uint8_t, 65536> buf;
//   while (!stop) {
//     auto n = tap_read(rd, std::span(buf).subspan(17, TAP_READ_MAX), TAP_WAIT);
//     if (!n) { count the error (n.error().text()), sleep, continue; }
//     if (*n == 0) continue;                                     // 300 ms passed, no frame
//     ... frame is buf[17 .. 17 + *n) ...
//   }
//   tap_write(wr, dev->handle, frame);                           // wr: the writer's own context
// A read that timed out stays outstanding on Windows: call tap_read again with the same buffer.
// The context must be dropped before the device is closed (it cancels its outstanding I/O).
// Tests without a driver: tap_frame_pair() gives two handles that pass frames to each other.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "foundations/frame_offload.hpp"
#include "platform/adapter_registry.hpp"

namespace tovmira {

// A file descriptor on Linux, a HANDLE on Windows.
using TapHandle = std::intptr_t;
inline constexpr TapHandle TAP_INVALID_HANDLE = -1;

inline constexpr std::size_t TAP_READ_MAX = 65503;
inline constexpr std::chrono::milliseconds TAP_WAIT{300};

// A system error code (errno or GetLastError) with its English text on demand.
struct TapError {
  uint32_t code = 0;
  std::string text() const;
};
// The open failed because another program holds the adapter (Linux EBUSY; Windows a sharing
// violation, access denied or busy, as a TAP-Windows device that is open already answers).
bool tap_error_is_busy(const TapError& e);

using MacAddress = std::array<uint8_t, 6>;

// Opens the adapter exclusively for frame I/O (Linux: creating the interface when absent, with
// several queues where it can, and setting its link up). Fails when the adapter is held by
// another program or cannot be opened.
std::expected<TapHandle, TapError> tap_open_device(const TapAdapter& adapter);
// Another queue of a multi-queue adapter (Linux): the system spreads outgoing flows over the
// queues, and each handle reads its own share; writes work on any. Not supported (Windows, a
// single-queue device, a frame pair): the system error for "not supported".
std::expected<TapHandle, TapError> tap_open_queue(TapHandle device);
// The adapter's MAC address; none when the driver does not answer.
std::optional<MacAddress> tap_get_mac(TapHandle handle);
// Gives the adapter this MAC address (Linux: a new interface gets a random one each time).
// False when the system refused or cannot (Windows: the adapter keeps its own).
bool tap_set_mac(TapHandle handle, const MacAddress& mac);
// Media status connected / disconnected; false when the driver refused.
bool tap_set_media_status(TapHandle handle, bool connected);
void tap_close_handle(TapHandle handle);

// Per-thread I/O context. Windows: a heap OVERLAPPED with its own manual-reset event, which
// stays at one address while a read is outstanding; dropping it with a read outstanding
// cancels that read and waits for it. Linux: only the handle.
class TapOverlapped {
 public:
  struct State;
  TapOverlapped();
  TapOverlapped(TapOverlapped&&) noexcept;
  TapOverlapped& operator=(TapOverlapped&&) noexcept;
  TapOverlapped(const TapOverlapped&) = delete;
  TapOverlapped& operator=(const TapOverlapped&) = delete;
  ~TapOverlapped();

  TapHandle handle = TAP_INVALID_HANDLE;
  bool pending = false;  // a read is outstanding
  std::unique_ptr<State> state;
};

TapOverlapped new_tap_overlapped(TapHandle handle);

// Waits at most `wait` for one frame and copies it into buf. Returns its length, 0 when no frame
// came within the wait (Windows: the read stays outstanding and the next call must pass the same
// buffer), or the system error (also after the handle was closed). A frame longer than buf is
// cut on Linux. No allocation, no lock.
std::expected<std::size_t, TapError> tap_read(TapOverlapped& ctx, std::span<uint8_t> buf,
                                              std::chrono::milliseconds wait);
// Whether a read with wait 0 returns at once and readiness can be awaited apart from the read
// (Linux). False on Windows, where a read that does not complete stays outstanding.
bool tap_can_try_read(const TapOverlapped& ctx);
// Waits at most `wait` until a frame can be read without waiting: true when one can, false on
// time-out. Where reads cannot be tried (Windows), true at once: the read itself waits.
std::expected<bool, TapError> tap_wait_readable(TapOverlapped& ctx, std::chrono::milliseconds wait);
// Writes one whole frame, waiting for its completion (Linux: up to 300 ms for room in the
// queue). Returns the system error of a failed write.
std::expected<void, TapError> tap_write(TapOverlapped& ctx, TapHandle handle, std::span<const uint8_t> frame);

// Offloads (Linux): the adapter hands over TCP super-frames and frames whose checksum is left to
// do, each with its FrameOffload, and takes super-frames back. Device-wide once on; then every
// reader of the device must use tap_read_offload. False when the device cannot (Windows, a frame
// pair); the plain calls then stay the only ones.
bool tap_enable_offload(TapOverlapped& ctx);
// Whether tap_write_offload works on this context's device (also without tap_enable_offload).
bool tap_can_write_offload(const TapOverlapped& ctx);
// As tap_read, with the frame's offload header. A super-frame longer than buf is dropped (0).
// Not supported: the system error for "not supported".
std::expected<std::size_t, TapError> tap_read_offload(TapOverlapped& ctx, FrameOffload& off, std::span<uint8_t> buf,
                                                      std::chrono::milliseconds wait);
// As tap_write, with an offload header (a super-frame the system cuts, or a checksum to trust).
std::expected<void, TapError> tap_write_offload(TapOverlapped& ctx, TapHandle handle, const FrameOffload& off,
                                                std::span<const uint8_t> frame);

// Two connected handles that behave like an adapter for tap_read / tap_write: each frame written
// on one is read whole on the other (Linux: a SOCK_SEQPACKET socket pair; Windows: a message-mode
// pipe with overlapped I/O). For tests that run the packet threads without a driver; close both
// with tap_close_handle.
std::expected<std::pair<TapHandle, TapHandle>, TapError> tap_frame_pair();

}  // namespace tovmira
