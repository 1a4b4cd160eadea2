#include "engine/voice_watch.hpp"

#include <chrono>
#include <thread>

#include "foundations/log.hpp"
#include "foundations/text.hpp"

namespace tovmira {

bool voice_listener_present(const std::optional<std::vector<TcpListener4>>& v4,
                            const std::optional<std::vector<TcpListener6>>& v6, Ipv4 virtual_ip, uint16_t port) {
  const std::array<uint8_t, 4> any4{};
  const std::array<uint8_t, 4> ours{static_cast<uint8_t>(virtual_ip.value >> 24),
                                    static_cast<uint8_t>(virtual_ip.value >> 16),
                                    static_cast<uint8_t>(virtual_ip.value >> 8), static_cast<uint8_t>(virtual_ip.value)};
  if (v4)
    for (const auto& row : *v4)
      if (row.port == port && (row.address == any4 || row.address == ours)) return true;
  const std::array<uint8_t, 16> any6{};
  if (v6)
    for (const auto& row : *v6)
      if (row.port == port && row.address == any6) return true;
  return false;
}

void voice_check(EngineShared& shared, bool present, uint16_t port) {
  uint32_t now = present ? port : 0;
  uint32_t before = shared.voice_port.exchange(now);
  if (present && before != now)
    log_line(strf("voice server (Mumble) found on port {}: announced to the other devices", port));
  else if (!present && before != 0)
    log_line("voice server (Mumble) stopped");
}

void voice_watch_thread_main(std::shared_ptr<EngineShared> shared, Ipv4 virtual_ip, uint16_t port) {
  using namespace std::chrono;
  if (shared->stopping()) return;
  auto next = steady_clock::now() + seconds(2);
  while (!shared->stopping()) {
    std::this_thread::sleep_for(milliseconds(250));
    if (shared->stopping()) break;
    auto now = steady_clock::now();
    if (now < next) continue;
    next = now + seconds(30);
    auto v4 = tcp_listeners_v4();
    bool present = voice_listener_present(v4, std::nullopt, virtual_ip, port);
    if (!present) present = voice_listener_present(std::nullopt, tcp_listeners_v6(), virtual_ip, port);
    voice_check(*shared, present, port);
  }
}

}  // namespace tovmira
