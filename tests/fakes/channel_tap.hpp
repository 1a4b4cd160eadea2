// A virtual adapter made of two channels: frames the system "sends" out of the adapter are
// pushed into `outgoing` and come out of the reader; frames the writer delivers land in
// `delivered`. Lets whole data planes run in one process without root.
#pragma once
#include <memory>
#include <utility>
#include <vector>

#include "engine/frame_port.hpp"
#include "foundations/channel.hpp"

namespace tovmira::fakes {

struct ChannelTap {
  ChannelPtr<std::vector<uint8_t>> outgoing = make_channel<std::vector<uint8_t>>();
  ChannelPtr<std::vector<uint8_t>> delivered = make_channel<std::vector<uint8_t>>();
  // When set, every read fails with this text (adapter unplugged).
  std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);
  // With offloads, every frame in both channels starts with its FrameOffload's bytes (as on a
  // Linux TAP device with virtio-net headers): see with_offload / split_offload.
  bool offload = false;
  // When set, readers also hand over frames that are already waiting (as a Linux TAP device
  // does), so the packet threads take several per wake-up.
  bool batch = true;

  std::unique_ptr<FrameReader> reader() const;
  std::unique_ptr<FrameWriter> writer() const;
};

std::vector<uint8_t> with_offload(const FrameOffload& off, std::span<const uint8_t> frame);
std::pair<FrameOffload, std::vector<uint8_t>> split_offload(const std::vector<uint8_t>& bytes);

// A writer that only counts and keeps the last frame.
class CountingWriter : public FrameWriter {
 public:
  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    ++count;
    last.assign(frame.begin(), frame.end());
    return {};
  }
  int count = 0;
  std::vector<uint8_t> last;
};

}  // namespace tovmira::fakes
