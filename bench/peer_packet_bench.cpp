// The per-frame work of the packet path without the system calls: sealing a frame, opening it,
// and the whole receive path of one packet into a writer that only counts.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/packet_threads.hpp"

namespace tovmira {
namespace {

class NullWriter : public FrameWriter {
 public:
  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    bytes += frame.size();
    return {};
  }
  std::size_t bytes = 0;
};

Key32 key_of(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

void BM_SealFrame(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  std::vector<uint8_t> buf(n + SEAL_OVERHEAD, 0x5a);
  std::atomic<uint64_t> seq{0};
  Key32 key = key_of(1);
  for (auto _ : state) benchmark::DoNotOptimize(seal_packet_with(key, 7, seq, PacketType::Frame, buf, n));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_SealFrame)->Arg(64)->Arg(1414)->Arg(9014);

void BM_SealAndHandle(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  auto sock = UdpSocket::bind(Ipv4{0x7f000001}, 0);
  auto shared = std::make_shared<EngineShared>(std::move(*sock), key_of(2), 1, std::nullopt,
                                               make_channel<StunDatagram>(STUN_CHANNEL_CAPACITY),
                                               std::make_shared<std::atomic<bool>>(false));
  PeerInfo info;
  info.name = "peer";
  shared->peers.peers[9] = std::make_shared<Peer>(9, DeviceId{}, SessionId{}, key_of(3), info, 0, 0);
  NullWriter tap;
  std::vector<uint8_t> buf(n + SEAL_OVERHEAD, 0);
  buf[PAYLOAD_OFFSET] = 0x02;  // unicast destination
  std::atomic<uint64_t> seq{0};
  const Endpoint from{Ipv4{0x7f000001}, 40000};
  for (auto _ : state) {
    std::size_t len = seal_packet_with(key_of(3), 9, seq, PacketType::Frame, buf, n);
    handle_peer_packet(*shared, tap, std::span<uint8_t>(buf.data() + PACKET_RESERVE, len - PACKET_RESERVE), from,
                       false, 0);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  if (tap.bytes != state.iterations() * n) state.SkipWithError("frames were not delivered");
}
BENCHMARK(BM_SealAndHandle)->Arg(1414)->Arg(9014);

}  // namespace
}  // namespace tovmira
BENCHMARK_MAIN();
