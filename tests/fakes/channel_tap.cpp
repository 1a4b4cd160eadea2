#include "fakes/channel_tap.hpp"

#include <algorithm>

namespace tovmira::fakes {

namespace {

class Reader : public FrameReader {
 public:
  explicit Reader(const ChannelTap& tap) : frames_(tap.outgoing), broken_(tap.broken) {}
  std::expected<std::size_t, std::string> read_frame(std::span<uint8_t> buf,
                                                     std::chrono::milliseconds timeout) override {
    if (broken_->load()) return std::unexpected(std::string("device not configured"));
    auto f = frames_->recv_for(timeout);
    if (!f) return 0;
    std::size_t n = std::min(buf.size(), f->size());
    std::copy_n(f->begin(), n, buf.begin());
    return n;
  }

 private:
  ChannelPtr<std::vector<uint8_t>> frames_;
  std::shared_ptr<std::atomic<bool>> broken_;
};

class Writer : public FrameWriter {
 public:
  explicit Writer(const ChannelTap& tap) : frames_(tap.delivered) {}
  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    frames_->send(std::vector<uint8_t>(frame.begin(), frame.end()));
    return {};
  }

 private:
  ChannelPtr<std::vector<uint8_t>> frames_;
};

}  // namespace

std::unique_ptr<FrameReader> ChannelTap::reader() const { return std::make_unique<Reader>(*this); }
std::unique_ptr<FrameWriter> ChannelTap::writer() const { return std::make_unique<Writer>(*this); }

}  // namespace tovmira::fakes
