// The virtual adapter as the packet threads see it: one whole Ethernet frame per read or
// write. Each thread owns its own reader or writer (the adapter's per-thread I/O context), so
// a read and a write can be outstanding at once. Tests put channel-backed fakes in their place.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "foundations/frame_offload.hpp"

namespace tovmira {

class FrameReader {
 public:
  virtual ~FrameReader() = default;
  // Waits at most `timeout` for one frame and reads it into `buf` (a longer frame is cut).
  // Returns its length, 0 when nothing came in time, or the system's error text.
  virtual std::expected<std::size_t, std::string> read_frame(std::span<uint8_t> buf,
                                                             std::chrono::milliseconds timeout) = 0;
  // Switches the adapter to super-frames (see foundations/frame_offload.hpp); false when it
  // cannot, and read_frame stays the only read.
  virtual bool enable_offload() { return false; }
  // As read_frame, with the frame's offload header; only after enable_offload.
  virtual std::expected<std::size_t, std::string> read_offload(FrameOffload&, std::span<uint8_t>,
                                                               std::chrono::milliseconds) {
    return std::unexpected(std::string("not supported"));
  }
  // Whether read_waiting can hand over frames; when not, the timed reads are the only ones.
  virtual bool can_read_waiting() const { return false; }
  // Waits at most `timeout` until read_waiting has a frame: true when it has, false on
  // time-out. Readers that cannot tell say true at once (their timed read does the waiting).
  virtual std::expected<bool, std::string> wait_readable(std::chrono::milliseconds) { return true; }
  // A frame that is already waiting, taken without waiting; 0 when none is. After
  // enable_offload, `off` gets the frame's offload header.
  virtual std::expected<std::size_t, std::string> read_waiting(FrameOffload&, std::span<uint8_t>) { return 0; }
};

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Delivers one frame to the system as if received on the adapter; the error text otherwise.
  virtual std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) = 0;
  // Whether write_offload works.
  virtual bool can_write_offload() const { return false; }
  // Delivers a frame with its offload header (a super-frame the system cuts itself).
  virtual std::expected<void, std::string> write_offload(const FrameOffload&, std::span<const uint8_t>) {
    return std::unexpected(std::string("not supported"));
  }
};

}  // namespace tovmira
