// The data plane: sealing with the network's counter, the receive path of one peer packet,
// the path choice, and the thread bodies that move frames between adapter and UDP.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/engine_shared.hpp"
#include "engine/frame_port.hpp"
#include "engine/peer_packet.hpp"

namespace tovmira {

// Seals buf[17 .. 17+payload_len) as `type` with our key, our peer id and the next value of
// the shared counter. Returns payload_len + 33; buf must hold that many bytes.
std::size_t seal_packet(EngineShared& shared, PacketType type, std::span<uint8_t> buf, std::size_t payload_len);

// Sends buf (41 bytes: ChannelData header room + a 37-byte packet) through the relay.
void send_channel_data(const EngineShared& shared, std::span<uint8_t> buf, std::size_t len, uint16_t channel,
                       const Endpoint& server);

// A direct path is used while it was heard from within the last 6 s. Call under the link lock.
bool direct_path_live(const LinkState& link, uint64_t now_ms);

// Path choice for a packet that came straight from `source`. Switches the direct path when
// none is set, when the current one was silent for more than 3 s, or when `source` is an
// announced LAN address and the current path is not on the LAN (the same address too, once
// the peer has announced it). Refreshes last_direct_ms when the direct path equals `source`
// afterwards. Call under the peer's link lock.
struct PathChoice {
  bool switched = false;
  bool from_direct = false;  // `source` is the direct path (after the choice)
};
PathChoice choose_direct_path(LinkState& link, const Endpoint& source, uint64_t now_ms, bool lan_candidate);

// The receive path of one datagram that is not STUN. `packet` starts at the type byte and is
// decrypted in place; `source` is the datagram's source (the TURN server when relayed).
// Drops, without a word, what is short, unknown, unauthentic or replayed.
void handle_peer_packet(EngineShared& shared, FrameWriter& adapter, std::span<uint8_t> packet,
                        const Endpoint& source, bool via_relay, uint16_t channel);

// Reads frames from the adapter, chooses targets by the MAC table, seals once and sends to
// each target's live direct path or through the relay. With `answers` (a writer of the same
// adapter), it watches the socket briefly after a few frames to near peers and delivers the
// answer itself. Ends when the stop flag is set.
// `queue` is the adapter queue the reader reads (one TAP reader per queue).
void tap_reader_thread_main(std::shared_ptr<EngineShared> shared, std::unique_ptr<FrameReader> adapter,
                            std::unique_ptr<FrameWriter> answers = nullptr, std::size_t queue = 0);
// Receives datagrams, unwraps ChannelData from the TURN server, hands STUN to the engine and
// every other datagram to handle_peer_packet. With `replies` (a reader of the same adapter),
// frames the system queued in answer to what it just wrote are taken and sent from here.
// Ends when the stop flag is set.
void udp_receiver_thread_main(std::shared_ptr<EngineShared> shared, std::unique_ptr<FrameWriter> adapter,
                              std::unique_ptr<FrameReader> replies = nullptr);
// One of EngineShared.receive_lanes receive lanes, with a writer (and a reader for replies)
// of every adapter queue. The first lane waits on the socket; the others help while datagrams
// keep coming: they open at the same time, and deliver in the order received.
// udp_receiver_thread_main is the first lane of one queue.
void udp_lane_thread_main(std::shared_ptr<EngineShared> shared, std::vector<std::unique_ptr<FrameWriter>> adapter,
                          std::vector<std::unique_ptr<FrameReader>> replies, bool first);

inline constexpr int TAP_FAILS_BEFORE_RESTART = 20;

}  // namespace tovmira
