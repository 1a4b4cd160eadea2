#include "fakes/channel_tap.hpp"

#include <algorithm>
#include <cstring>

namespace tovmira::fakes {

namespace {

class Reader : public FrameReader {
 public:
  explicit Reader(const ChannelTap& tap)
      : frames_(tap.outgoing), broken_(tap.broken), offload_(tap.offload), waiting_(tap.batch) {}
  bool enable_offload() override { return offload_; }
  std::expected<std::size_t, std::string> read_offload(FrameOffload& off, std::span<uint8_t> buf,
                                                       std::chrono::milliseconds timeout) override {
    return take(frames_->recv_for(timeout), &off, buf);
  }
  std::expected<std::size_t, std::string> read_frame(std::span<uint8_t> buf,
                                                     std::chrono::milliseconds timeout) override {
    if (broken_->load()) return std::unexpected(std::string("device not configured"));
    return take(frames_->recv_for(timeout), nullptr, buf);
  }
  bool can_read_waiting() const override { return waiting_; }
  std::expected<bool, std::string> wait_readable(std::chrono::milliseconds timeout) override {
    if (!waiting_) return true;
    if (broken_->load()) return std::unexpected(std::string("device not configured"));
    return frames_->wait_for(timeout);
  }
  std::expected<std::size_t, std::string> read_waiting(FrameOffload& off, std::span<uint8_t> buf) override {
    if (!waiting_) return 0;
    if (broken_->load()) return std::unexpected(std::string("device not configured"));
    return take(frames_->try_recv(), offload_ ? &off : nullptr, buf);
  }

 private:
  std::size_t take(std::optional<std::vector<uint8_t>> f, FrameOffload* off, std::span<uint8_t> buf) {
    if (!f) return 0;
    if (off) {
      auto [o, frame] = split_offload(*f);
      *off = o;
      *f = std::move(frame);
    }
    std::size_t n = std::min(buf.size(), f->size());
    std::copy_n(f->begin(), n, buf.begin());
    return n;
  }

  ChannelPtr<std::vector<uint8_t>> frames_;
  std::shared_ptr<std::atomic<bool>> broken_;
  bool offload_;
  bool waiting_;
};

class Writer : public FrameWriter {
 public:
  explicit Writer(const ChannelTap& tap) : frames_(tap.delivered), offload_(tap.offload) {}
  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    if (offload_) return write_offload(FrameOffload{}, frame);
    frames_->send(std::vector<uint8_t>(frame.begin(), frame.end()));
    return {};
  }
  bool can_write_offload() const override { return offload_; }
  std::expected<void, std::string> write_offload(const FrameOffload& off, std::span<const uint8_t> frame) override {
    frames_->send(with_offload(off, frame));
    return {};
  }

 private:
  ChannelPtr<std::vector<uint8_t>> frames_;
  bool offload_;
};

}  // namespace

std::vector<uint8_t> with_offload(const FrameOffload& off, std::span<const uint8_t> frame) {
  std::vector<uint8_t> out(sizeof off + frame.size());
  std::memcpy(out.data(), &off, sizeof off);
  std::copy(frame.begin(), frame.end(), out.begin() + sizeof off);
  return out;
}

std::pair<FrameOffload, std::vector<uint8_t>> split_offload(const std::vector<uint8_t>& bytes) {
  FrameOffload off;
  if (bytes.size() < sizeof off) return {off, {}};
  std::memcpy(&off, bytes.data(), sizeof off);
  return {off, std::vector<uint8_t>(bytes.begin() + sizeof off, bytes.end())};
}

std::unique_ptr<FrameReader> ChannelTap::reader() const { return std::make_unique<Reader>(*this); }
std::unique_ptr<FrameWriter> ChannelTap::writer() const { return std::make_unique<Writer>(*this); }

}  // namespace tovmira::fakes
