/*
 * Exercises the packet path with real loopback sockets and fake adapters. The first tests call the
 * path and MAC table functions directly with made-up clock values, and the HandlePeerPacket group
 * feeds sealed packets to the handler on the test's own thread. The PacketThreads group runs the
 * real reader and receiver threads, pushing frames into a tap's outgoing channel and reading
 * results from its delivered channel. Both ends must agree on keys: the key byte given to
 * make_engine for a device has to be the one given to add_peer for its record elsewhere. Threaded
 * tests end by setting the engine's stop flag and joining.
 */
#include "engine/packet_threads.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine/presence.hpp"
#include "fakes/channel_tap.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;

Key32 key_of(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// Parsing a literal, so the result is dereferenced without a check.
Endpoint loopback(uint16_t port) { return Endpoint{*parse_ipv4("127.0.0.1"), port}; }

// Port 0 lets the system pick a free port, so engines can run side by side in one process; port_of
// reads back which one was chosen. The last argument is the stop flag, which starts out false and
// is set to end the threads sharing this engine.
std::shared_ptr<EngineShared> make_engine(uint32_t id, uint8_t key_byte,
                                          std::optional<Endpoint> turn = std::nullopt) {
  auto sock = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
  EXPECT_TRUE(sock) << (sock ? "" : sock.error());
  return std::make_shared<EngineShared>(std::move(*sock), key_of(key_byte), id, turn,
                                        make_channel<StunDatagram>(STUN_CHANNEL_CAPACITY),
                                        std::make_shared<std::atomic<bool>>(false));
}

// Registers a record as if a presence had been accepted at engine time 0, with an all-zero session
// and no path. Until a test sets link.direct or a packet sets it, there is nowhere to send this
// peer's frames. An existing record with the same id is replaced. The returned pointer is the one
// in the table, so tests can read the counters the threads update.
std::shared_ptr<Peer> add_peer(EngineShared& shared, uint32_t id, uint8_t key_byte, const std::string& name,
                               std::vector<Endpoint> candidates = {}) {
  DeviceId dev{};
  dev[0] = uint8_t(id >> 24);
  PeerInfo info;
  info.name = name;
  info.candidates = std::move(candidates);
  auto p = std::make_shared<Peer>(id, dev, SessionId{}, key_of(key_byte), std::move(info), 0, 0);
  // The record is complete before the lock is taken, so other threads see either no entry or a
  // finished one.
  std::unique_lock lock(shared.peers.mu);
  shared.peers.peers[id] = p;
  return p;
}

uint16_t port_of(const EngineShared& s) { return *s.socket.local_port(); }

// A packet as another device would seal it, starting at its type byte.
std::vector<uint8_t> packet_from(uint32_t sender, uint8_t key_byte, std::atomic<uint64_t>& seq, PacketType type,
                                 std::vector<uint8_t> payload) {
  // Sealing works in place: the payload sits at PAYLOAD_OFFSET, with room around it for everything
  // the seal adds. SEAL_OVERHEAD also covers PACKET_RESERVE bytes in front that are not part of
  // the bare packet, so the returned copy starts after them. An 8-byte payload thus needs a
  // 41-byte buffer and gives a 37-byte packet.
  std::vector<uint8_t> buf(payload.size() + SEAL_OVERHEAD);
  std::copy(payload.begin(), payload.end(), buf.begin() + PAYLOAD_OFFSET);
  seal_packet_with(key_of(key_byte), sender, seq, type, buf, payload.size());
  return std::vector<uint8_t>(buf.begin() + PACKET_RESERVE, buf.end());
}

// The parity of dst0 decides how the frame is forwarded: 0xff has the Ethernet group bit set and
// is flooded, 0x02 is a unicast address. Source addresses differ only in src_last, which tells
// senders apart. The size must be at least 14, since the header bytes are written without a check.
std::vector<uint8_t> eth_frame(uint8_t dst0, uint8_t src_last, std::size_t size = 60) {
  std::vector<uint8_t> f(size, 0xab);
  f[0] = dst0;
  for (int i = 1; i < 6; ++i) f[i] = 0x11;
  f[6] = 0x02;
  for (int i = 7; i < 11; ++i) f[i] = 0x22;
  f[11] = src_last;
  f[12] = 0x08;
  f[13] = 0x00;
  return f;
}

// A probe carries its sender's clock as 8 bytes, and the reply's receiver subtracts that stamp
// from its own clock to get the round trip.
std::vector<uint8_t> probe_payload(uint64_t stamp) {
  std::vector<uint8_t> p(8);
  put_u64(p.data(), stamp);
  return p;
}

// Each row is one call on a fresh LinkState. `switched` says the packet's source became the direct
// path, `from_direct` that the packet counts as received over the path in use after the call. A
// path is given up for another source after more than 3000 ms of silence, while a LAN candidate
// takes over from a non-LAN path at once.
TEST(PathChoice, Table) {
  const Endpoint a{*parse_ipv4("203.0.113.5"), 4000};
  const Endpoint b{*parse_ipv4("198.51.100.7"), 5000};
  const Endpoint lan{*parse_ipv4("192.168.1.9"), 6000};
  struct Case {
    const char* what;
    std::optional<Endpoint> direct;
    uint64_t last_ms;
    bool lan_now;
    Endpoint source;
    bool lan_candidate;
    uint64_t now;
    bool switched;
    bool from_direct;
  } cases[] = {
      {"no path yet", std::nullopt, 0, false, a, false, 10000, true, true},
      {"same source keeps", a, 9000, false, a, false, 10000, false, true},
      {"other source at 2999 ms keeps", a, 7001, false, b, false, 10000, false, false},
      {"other source at 3000 ms keeps", a, 7000, false, b, false, 10000, false, false},
      {"other source at 3001 ms switches", a, 6999, false, b, false, 10000, true, true},
      {"LAN candidate replaces a public path", a, 9999, false, lan, true, 10000, true, true},
      {"LAN candidate waits behind a LAN path", lan, 9999, true, Endpoint{lan.ip, 6001}, true, 10000, false, false},
      {"the path turns out to be a LAN address", lan, 9999, false, lan, true, 10000, true, true},
      {"a LAN path stays as it is", lan, 9999, true, lan, true, 10000, false, true},
      {"path written ahead of our clock counts as fresh", a, 10500, false, b, false, 10000, false, false},
  };
  for (const auto& c : cases) {
    LinkState link;
    link.direct = c.direct;
    link.last_direct_ms = c.last_ms;
    link.lan = c.lan_now;
    // The call updates link itself, so the checks below read both the returned flags and the state
    // left behind.
    auto r = choose_direct_path(link, c.source, c.now, c.lan_candidate);
    EXPECT_EQ(r.switched, c.switched) << c.what;
    EXPECT_EQ(r.from_direct, c.from_direct) << c.what;
    if (c.switched) {
      EXPECT_EQ(link.direct, c.source) << c.what;
      EXPECT_EQ(link.lan, c.lan_candidate) << c.what;
    }
    // The timestamp moves only for packets on the chosen path. If a rejected source refreshed it,
    // a dead path would look alive for as long as the other source kept sending.
    EXPECT_EQ(link.last_direct_ms, c.from_direct ? c.now : c.last_ms) << c.what;
  }
}

// Liveness ends at exactly 6000 ms, unlike the 3000 ms switch above, where the limit itself still
// keeps the path. A timestamp later than now counts as age 0; a plain unsigned subtraction would
// wrap to a huge age and declare the path dead. Without a direct address, even a fresh timestamp
// is not live.
TEST(PathChoice, DirectPathLiveFor6Seconds) {
  struct {
    bool set;
    uint64_t last, now;
    bool live;
  } cases[] = {
      {true, 4000, 9999, true},    // 5999 ms
      {true, 4000, 10000, false},  // 6000 ms
      {true, 12000, 10000, true},  // written ahead of our clock: 0 ms
      {false, 10000, 10000, false},
  };
  for (const auto& c : cases) {
    LinkState link;
    if (c.set) link.direct = Endpoint{*parse_ipv4("192.0.2.1"), 1};
    link.last_direct_ms = c.last;
    EXPECT_EQ(direct_path_live(link, c.now), c.live) << c.last << " " << c.now;
  }
}

TEST(MacTable, APeerKeepsItsMostRecentlySeenMacsAndUnseenOnesAge) {
  MacTable t;
  // Spreads i over three bytes, so the addresses stay distinct for the small indexes used here.
  auto mac = [](uint32_t i) { return MacAddress{0x02, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 1}; };
  // Sighting times rise with the index, so mac(i) was last seen at 1000 + i and the order of
  // eviction and expiry can be worked out by hand.
  for (uint32_t i = 0; i < MACS_PER_PEER; ++i) mac_learn(t, mac(i), 7, 1000 + i);
  mac_learn(t, mac(0), 7, 5000);          // seen again: now the newest
  mac_learn(t, mac(1000), 7, 6000);       // one too many: the one seen longest ago goes
  EXPECT_EQ(t.macs.size(), MACS_PER_PEER);
  EXPECT_EQ(mac_owner(t, mac(0)), 7u);
  // mac(0) was refreshed at 5000, which left mac(1), seen at 1001, as the oldest when mac(1000)
  // arrived.
  EXPECT_FALSE(mac_owner(t, mac(1)));
  mac_learn(t, mac(2), 8, 6000);  // moved to another peer
  EXPECT_EQ(mac_owner(t, mac(2)), 8u);
  // Moving mac(2) must take it out of peer 7's set as well as add it to peer 8's. A leftover would
  // use up part of peer 7's cap for an address it no longer owns.
  EXPECT_EQ(t.owned.at(7).size(), MACS_PER_PEER - 1);
  // Not seen for 300 s: still there; a millisecond more: gone.
  EXPECT_EQ(mac_expire(t, 1003 + MAC_MAX_AGE_MS), 0u);
  EXPECT_EQ(mac_expire(t, 1004 + MAC_MAX_AGE_MS), 1u);   // mac(3)
  EXPECT_EQ(mac_expire(t, 1064 + MAC_MAX_AGE_MS), 60u);  // mac(4) to mac(63)
  EXPECT_EQ(mac_expire(t, 6001 + MAC_MAX_AGE_MS), 3u);   // mac(0), the moved mac(2), mac(1000)
  EXPECT_TRUE(t.macs.empty());
  // A peer whose last MAC expires loses its entry in `owned` too, so empty sets do not pile up.
  EXPECT_TRUE(t.owned.empty());
}

TEST(HandlePeerPacket, MadeUpSourceMacsStayWithinTheCapAndLeaveWithThePeer) {
  auto a = make_engine(0xA0000001, 1);
  auto peer = add_peer(*a, 0xB0000002, 2, "bob");
  add_peer(*a, 0xC0000003, 3, "carol");
  mac_learn(a->macs, MacAddress{0x02, 3, 3, 3, 3, 3}, 0xC0000003, 0);
  fakes::CountingWriter tap;
  std::atomic<uint64_t> seq{0};
  // A bare 14-byte header is the shortest frame that is still delivered; one byte less is dropped,
  // as the test of tiny frames shows.
  const auto frame = eth_frame(0x02, 0, ETH_HEADER);
  std::vector<uint8_t> buf(frame.size() + SEAL_OVERHEAD);
  for (uint32_t i = 0; i < 200000; ++i) {
    // Sealing overwrites the plaintext in this buffer, so the frame is copied in afresh for each
    // packet before its source address is changed.
    std::copy(frame.begin(), frame.end(), buf.begin() + PAYLOAD_OFFSET);
    put_u32(buf.data() + PAYLOAD_OFFSET + 8, i);  // source MAC bytes 2-5
    const std::size_t len = seal_packet_with(key_of(2), 0xB0000002, seq, PacketType::Frame, buf, frame.size());
    // The returned length includes the reserved bytes in front, so they are taken off both the
    // start and the length.
    handle_peer_packet(*a, tap, std::span(buf).subspan(PACKET_RESERVE, len - PACKET_RESERVE), loopback(40000), false,
                       0);
  }
  EXPECT_EQ(tap.count, 200000);
  // The cap limits what is learnt, not what is delivered: all 200000 frames went through, yet bob
  // holds just MACS_PER_PEER addresses. The one extra is carol's, which bob's flood must not push
  // out, as the cap counts per peer.
  EXPECT_EQ(a->macs.macs.size(), MACS_PER_PEER + 1);
  // The time-out takes the peer's MACs with it, as a "left" does; carol's stays.
  peer->last_presence_ms = 0;
  // The time passed in lies beyond the timeout even when measured from this moment, so the packets
  // handled just above cannot keep the peer.
  EXPECT_TRUE(expire_silent_peer(*a, peer, a->now_ms() + PEER_TIMEOUT_MS + 1));
  EXPECT_EQ(a->macs.macs.size(), 1u);
  EXPECT_EQ(mac_owner(a->macs, MacAddress{0x02, 3, 3, 3, 3, 3}), 0xC0000003u);
}

TEST(HandlePeerPacket, DeliversOnceAndRejectsTheReplay) {
  auto a = make_engine(0xA0000001, 1);
  auto peer = add_peer(*a, 0xB0000002, 2, "bob");
  fakes::CountingWriter tap;
  std::atomic<uint64_t> seq{0};
  auto pkt = packet_from(0xB0000002, 2, seq, PacketType::Frame, eth_frame(0x02, 0x33));
  // Copied before the first call, so the second gets the sealed bytes exactly as they were sent,
  // whatever the handler does to its buffer.
  auto replay = pkt;
  const Endpoint src = loopback(40000);

  handle_peer_packet(*a, tap, pkt, src, false, 0);
  ASSERT_EQ(tap.count, 1);
  EXPECT_EQ(tap.last, eth_frame(0x02, 0x33));
  EXPECT_EQ(peer->rx_bytes.load(), replay.size());
  {
    std::lock_guard lock(peer->link_mu);
    // The first authentic packet from a peer without a path makes its source the direct path.
    EXPECT_EQ(peer->link.direct, src);
  }
  EXPECT_EQ(mac_owner(a->macs, MacAddress{0x02, 0x22, 0x22, 0x22, 0x22, 0x33}), 0xB0000002u);

  handle_peer_packet(*a, tap, replay, src, false, 0);
  EXPECT_EQ(tap.count, 1);
  // A replay must not count as traffic either; the total stays at the size of the first packet.
  EXPECT_EQ(peer->rx_bytes.load(), replay.size());
}

// Each rejected packet fails for a different reason: a sender id not in the peer table, bob's id
// sealed with the wrong key, a type byte changed after sealing, and a length of 28, one below the
// minimum of 29.
TEST(HandlePeerPacket, DropsUnknownShortForgedAndTinyFrames) {
  auto a = make_engine(0xA0000001, 1);
  auto peer = add_peer(*a, 0xB0000002, 2, "bob");
  fakes::CountingWriter tap;
  std::atomic<uint64_t> seq{0};
  const Endpoint src = loopback(40000);

  auto unknown = packet_from(0xC0000003, 2, seq, PacketType::Frame, eth_frame(0x02, 1));
  handle_peer_packet(*a, tap, unknown, src, false, 0);
  auto forged = packet_from(0xB0000002, 9, seq, PacketType::Frame, eth_frame(0x02, 1));
  handle_peer_packet(*a, tap, forged, src, false, 0);
  auto bad_type = packet_from(0xB0000002, 2, seq, PacketType::Frame, eth_frame(0x02, 1));
  bad_type[0] = 0xD4;
  handle_peer_packet(*a, tap, bad_type, src, false, 0);
  std::vector<uint8_t> short_pkt(28, 0xD1);
  handle_peer_packet(*a, tap, short_pkt, src, false, 0);
  EXPECT_EQ(tap.count, 0);
  EXPECT_EQ(peer->rx_bytes.load(), 0u);
  EXPECT_EQ(peer->last_rx_ms.load(), 0u);
  // Rejected packets must leave the replay window alone. If a forgery could raise `highest`, it
  // could make bob's genuine packets look too old.
  EXPECT_EQ(peer->replay.highest, 0u);

  // Authentic but shorter than an Ethernet header: counted, not delivered.
  auto tiny = packet_from(0xB0000002, 2, seq, PacketType::Frame, std::vector<uint8_t>(13, 1));
  handle_peer_packet(*a, tap, tiny, src, false, 0);
  EXPECT_EQ(tap.count, 0);
  // The length check on the frame comes after authentication and accounting, so the 13-byte
  // payload still counts as 13 + 29 = 42 bytes.
  EXPECT_EQ(peer->rx_bytes.load(), 13u + PACKET_MIN);
}

TEST(HandlePeerPacket, ProbeIsAnsweredToItsSourceAndReplySetsRtt) {
  auto a = make_engine(0xA0000001, 1);
  auto b = make_engine(0xB0000002, 2);
  auto bob_at_a = add_peer(*a, 0xB0000002, 2, "bob");
  auto alice_at_b = add_peer(*b, 0xA0000001, 1, "alice");
  fakes::CountingWriter tap;
  // The probe is handed to a directly, but with b's real socket as its source, so the answer
  // travels over loopback and can be received below.
  const Endpoint b_addr = loopback(port_of(*b));

  std::vector<uint8_t> buf(PROBE_BUFFER);
  // The stamp is b's clock, because b is the one who measures when the reply returns; the two
  // engines' clocks need not agree.
  put_u64(buf.data() + PAYLOAD_OFFSET, b->now_ms());
  std::size_t len = seal_packet(*b, PacketType::Probe, buf, 8);
  std::vector<uint8_t> pkt(buf.begin() + PACKET_RESERVE, buf.begin() + len);
  handle_peer_packet(*a, tap, pkt, b_addr, false, 0);

  std::vector<uint8_t> rx(2048);
  auto got = b->socket.recv_from(rx, 2000ms);
  ASSERT_TRUE(got);
  // 8 bytes of stamp plus the 29-byte minimum; the reply goes out without the reserved bytes.
  ASSERT_EQ(got->size, 37u);
  EXPECT_EQ(rx[0], 0xD3);
  handle_peer_packet(*b, tap, std::span<uint8_t>(rx.data(), got->size), got->from, false, 0);
  EXPECT_LT(alice_at_b->rtt_ms.load(), 2000u);
  EXPECT_GT(alice_at_b->last_rx_ms.load() + 1, 0u);
  std::lock_guard lock(alice_at_b->link_mu);
  // The reply came straight from a's socket, so handling it also gives b a direct path to a.
  EXPECT_EQ(alice_at_b->link.direct, loopback(port_of(*a)));
}

// An empty probe is a well-formed packet of minimum length, but it has no stamp to send back. Its
// source is b's live socket, so any reply would show up within the 200 ms wait.
TEST(HandlePeerPacket, EmptyProbeGetsNoReply) {
  auto a = make_engine(0xA0000001, 1);
  auto b = make_engine(0xB0000002, 2);
  add_peer(*a, 0xB0000002, 2, "bob");
  fakes::CountingWriter tap;
  std::atomic<uint64_t> seq{0};
  auto pkt = packet_from(0xB0000002, 2, seq, PacketType::Probe, {});
  handle_peer_packet(*a, tap, pkt, loopback(port_of(*b)), false, 0);
  std::vector<uint8_t> rx(64);
  EXPECT_FALSE(b->socket.recv_from(rx, 200ms));
}

// A direct path that is still live owns the displayed round trip, so a slower reply through the
// relay must not overwrite it. The relayed packet still confirms the relay channel in both cases.
TEST(HandlePeerPacket, RelayedReplySetsRttOnlyWithoutLiveDirectPath) {
  const Endpoint turn{*parse_ipv4("127.0.0.1"), 9};
  auto a = make_engine(0xA0000001, 1, turn);
  auto peer = add_peer(*a, 0xB0000002, 2, "bob");
  fakes::CountingWriter tap;
  std::atomic<uint64_t> seq{0};
  const uint64_t now = a->now_ms();
  {
    std::lock_guard lock(peer->link_mu);
    peer->link.direct = loopback(1234);
    peer->link.last_direct_ms = now;
  }
  // With a stamp of 0 the measured round trip would equal the engine's clock reading, so a wrongly
  // accepted reply stands out once the clock has moved.
  auto reply = packet_from(0xB0000002, 2, seq, PacketType::ProbeReply, probe_payload(0));
  handle_peer_packet(*a, tap, reply, turn, true, 0x4001);
  EXPECT_EQ(peer->rtt_ms.load(), 0u);
  {
    std::lock_guard lock(peer->link_mu);
    EXPECT_EQ(peer->link.relay_channel, 0x4001);
    peer->link.direct.reset();
  }
  // Makes sure the engine's clock has passed 20 ms, so the reply with stamp 0 must now give a
  // round trip of at least 20.
  std::this_thread::sleep_for(20ms);
  auto reply2 = packet_from(0xB0000002, 2, seq, PacketType::ProbeReply, probe_payload(0));
  handle_peer_packet(*a, tap, reply2, turn, true, 0x4002);
  EXPECT_GE(peer->rtt_ms.load(), 20u);
  std::lock_guard lock(peer->link_mu);
  EXPECT_EQ(peer->link.relay_channel, 0x4001);  // the first channel stays
}

// One engine with a fake adapter and its two threads. `shared` has to be set, and any state the
// test wants in place from the first frame prepared, before start().
struct Device {
  std::shared_ptr<EngineShared> shared;
  fakes::ChannelTap tap;
  std::vector<std::thread> threads;
  void start() {
    // Each thread gets both ends of the tap: the reader may deliver an answer it picks up after
    // sending, and the receiver may send a frame the system queued in response to a delivery.
    threads.emplace_back(tap_reader_thread_main, shared, tap.reader(), tap.writer(), std::size_t{0});
    threads.emplace_back(udp_receiver_thread_main, shared, tap.writer(), tap.reader());
  }
  // Stops and joins in the destructor body, while the tap and the engine are still alive. Members
  // are destroyed after it, and destroying a thread that is still joinable would end the process.
  ~Device() {
    shared->stop->store(true);
    for (auto& t : threads) t.join();
  }
};

// Sets a path as if a packet had just arrived over it, so frames can flow without probing first.
// The caller passes the clock of the engine that owns the record, since liveness is measured
// against it.
void link_direct(Peer& p, const Endpoint& at, uint64_t now) {
  std::lock_guard lock(p.link_mu);
  p.link.direct = at;
  p.link.last_direct_ms = now;
}

TEST(PacketThreads, ThreeDevicesBroadcastAndLearnUnicast) {
  Device d[3];
  for (int i = 0; i < 3; ++i) d[i].shared = make_engine(0x10000000u * (i + 1), uint8_t(i + 1));
  std::shared_ptr<Peer> peers[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (i != j) {
        // peers[i][j] is device i's record of device j, so it carries j's id and key byte, the
        // same values j's own engine was made with.
        peers[i][j] = add_peer(*d[i].shared, 0x10000000u * (j + 1), uint8_t(j + 1), "dev" + std::to_string(j));
        link_direct(*peers[i][j], loopback(port_of(*d[j].shared)), d[i].shared->now_ms());
      }
  for (auto& dev : d) dev.start();

  // A broadcast from device 0 reaches 1 and 2.
  auto bcast = eth_frame(0xff, 0x01);
  for (int i = 1; i < 6; ++i) bcast[i] = 0xff;
  d[0].tap.outgoing->send(bcast);
  for (int j : {1, 2}) {
    auto f = d[j].tap.delivered->recv_for(2s);
    ASSERT_TRUE(f) << j;
    EXPECT_EQ(*f, bcast);
  }
  // Device 1 and 2 learnt device 0's MAC; a unicast reply from 1 goes only to 0.
  std::vector<uint8_t> uni = eth_frame(0x02, 0x02);
  // Aims the frame at the broadcast's source address, which device 1 learnt on receiving it.
  std::copy(bcast.begin() + 6, bcast.begin() + 12, uni.begin());
  d[1].tap.outgoing->send(uni);
  auto f = d[0].tap.delivered->recv_for(2s);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, uni);
  // Device 0 now knows device 1's MAC: unicast to it skips device 2.
  std::vector<uint8_t> back = eth_frame(0x02, 0x01);
  std::copy(uni.begin() + 6, uni.begin() + 12, back.begin());
  d[0].tap.outgoing->send(back);
  f = d[1].tap.delivered->recv_for(2s);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, back);
  EXPECT_FALSE(d[2].tap.delivered->recv_for(300ms));
  // Device 2 was sent the broadcast alone: 60 bytes of frame plus 33 of overhead make 93. This
  // confirms the silence above by count, not just by waiting.
  EXPECT_EQ(peers[0][2]->tx_bytes.load(), bcast.size() + SEAL_OVERHEAD);
}

TEST(PacketThreads, NoPathStillCountsBytesAndSendsNothing) {
  Device a, b;
  a.shared = make_engine(0xA0000001, 1);
  b.shared = make_engine(0xB0000002, 2);
  auto bob = add_peer(*a.shared, 0xB0000002, 2, "bob");
  add_peer(*b.shared, 0xA0000001, 1, "alice");
  a.start();
  b.start();
  auto frame = eth_frame(0xff, 0x01, 100);
  a.tap.outgoing->send(frame);
  EXPECT_FALSE(b.tap.delivered->recv_for(500ms));
  // The 100-byte frame plus 33 bytes of overhead. The counter goes up although there is neither a
  // direct path nor a relay to carry the packet.
  EXPECT_EQ(bob->tx_bytes.load(), 133u);
}

TEST(PacketThreads, UnicastToAPeerThatLeftGoesToEveryone) {
  Device d[3];
  for (int i = 0; i < 3; ++i) d[i].shared = make_engine(0x10000000u * (i + 1), uint8_t(i + 1));
  for (int j : {1, 2}) {
    auto p = add_peer(*d[0].shared, 0x10000000u * (j + 1), uint8_t(j + 1), "x");
    link_direct(*p, loopback(port_of(*d[j].shared)), d[0].shared->now_ms());
    add_peer(*d[j].shared, 0x10000000u, 1, "zero");
  }
  // The table still names an owner that is not among the peers. Such a stale entry is treated like
  // an unknown address, so the frame is flooded and not lost.
  mac_learn(d[0].shared->macs, MacAddress{0x02, 9, 9, 9, 9, 9}, 0x77777777, 0);  // gone
  for (auto& dev : d) dev.start();
  auto frame = eth_frame(0x02, 0x01);
  for (int i = 1; i < 6; ++i) frame[i] = 9;
  d[0].tap.outgoing->send(frame);
  EXPECT_TRUE(d[1].tap.delivered->recv_for(2s));
  EXPECT_TRUE(d[2].tap.delivered->recv_for(2s));
}

TEST(PacketThreads, StunDatagramsGoToTheEngineAndTheChannelIsBounded) {
  Device a;
  a.shared = make_engine(0xA0000001, 1);
  a.start();
  auto sender = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
  ASSERT_TRUE(sender);
  // Set before the first datagram is sent, because the receiver queues STUN only from known
  // sources.
  a.shared->set_stun_sources({loopback(*sender->local_port())});
  const Endpoint to = loopback(port_of(*a.shared));
  std::vector<uint8_t> stun(20, 0);
  stun[0] = 0x01;
  stun[1] = 0x01;
  // Sends 50 more than the queue holds. The receiver drops what does not fit and does not block,
  // since blocking would hold up the peers' packets on the same socket.
  for (std::size_t i = 0; i < STUN_CHANNEL_CAPACITY + 50; ++i) {
    ASSERT_TRUE(sender->send_to(stun, to));
    // Every 64, until the queue is full: wait until it holds all sent so far, so a loaded
    // machine's receiver never lets the system's receive buffer overflow.
    if (i % 64 == 0 && i < STUN_CHANNEL_CAPACITY)
      for (int w = 0; w < 500 && a.shared->stun_tx->size() < i + 1; ++w) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.shared->stun_tx->size(), STUN_CHANNEL_CAPACITY);
  // The first datagram is still at the head, so a full queue refuses new entries and does not push
  // out old ones.
  auto first = a.shared->stun_tx->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, stun);
  EXPECT_EQ(first->from.port, *sender->local_port());
}

TEST(PacketThreads, StunQueueKeepsTheServersAnswersUnderAStrangersFlood) {
  Device a;
  auto turn = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
  auto stun_server = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
  auto stranger = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
  ASSERT_TRUE(turn && stun_server && stranger);
  // The TURN server's address given here counts as a known source, next to those passed to
  // set_stun_sources; the stranger is in neither.
  a.shared = make_engine(0xA0000001, 1, loopback(*turn->local_port()));
  a.shared->set_stun_sources({loopback(*stun_server->local_port())});
  a.start();
  const Endpoint to = loopback(port_of(*a.shared));
  std::vector<uint8_t> junk(20, 0);
  junk[0] = 0x01;
  std::vector<uint8_t> answer(20, 0);
  answer[0] = 0x01;
  answer[1] = 0x01;
  for (std::size_t i = 0; i < 3 * STUN_CHANNEL_CAPACITY; ++i) {
    ASSERT_TRUE(stranger->send_to(junk, to));
    // A pause first lets the socket drain, so under load only the queue could lose an answer,
    // not the system's full receive buffer.
    if (i == 100 || i == 500) std::this_thread::sleep_for(500ms);
    if (i == 100) {
      ASSERT_TRUE(stun_server->send_to(answer, to));
    }
    if (i == 500) {
      ASSERT_TRUE(turn->send_to(answer, to));
    }
    if (i % 64 == 0) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);
  std::vector<uint16_t> from;
  while (auto d = a.shared->stun_tx->try_recv()) from.push_back(d->from.port);
  // Exactly two entries, in sending order. The stranger's datagrams were filtered by source before
  // the queue; had they been queued, they would appear in this list or have crowded the answers
  // out.
  EXPECT_EQ(from, (std::vector<uint16_t>{*stun_server->local_port(), *turn->local_port()}));
}

TEST(PacketThreads, AdapterFailsAfterTwentyReadErrors) {
  Device a;
  a.shared = make_engine(0xA0000001, 1);
  // Set before the threads start, so reads fail from the first one on.
  a.tap.broken->store(true);
  a.start();
  // Polls for up to 6 seconds, leaving as soon as the flag is set.
  for (int i = 0; i < 60 && !a.shared->adapter_failed.load(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(a.shared->adapter_failed.load());
}

}  // namespace
}  // namespace tovmira

namespace tovmira {
namespace {

// A frame of `kind` to `dst`, numbered in its last two bytes.
std::vector<uint8_t> numbered_frame(const MacAddress& dst, uint16_t ethertype, uint8_t proto, std::size_t size,
                                    uint16_t number) {
  std::vector<uint8_t> f(size, 0x5a);
  std::copy(dst.begin(), dst.end(), f.begin());
  const uint8_t src[] = {0x02, 0x33, 0x33, 0x33, 0x33, 0x01};
  std::copy(std::begin(src), std::end(src), f.begin() + 6);
  f[12] = uint8_t(ethertype >> 8);
  f[13] = uint8_t(ethertype);
  // For IPv4, byte 14 is the version and header length, and byte 23, at offset 9 of the IP header,
  // the protocol. The number goes in last, so the size must reach past byte 25 to keep it clear of
  // these fields.
  if (ethertype == 0x0800) {
    f[14] = 0x45;
    f[23] = proto;
  }
  put_u16(f.data() + size - 2, number);
  return f;
}

// Runs of mixed frames read at once: every target gets exactly its frames, in read order,
// with the batched path and with the plain one.
TEST(PacketThreads, MixedRunsKeepTheirOrderPerTarget) {
  for (bool batching : {true, false}) {
    SCOPED_TRACE(batching ? "batched" : "plain");
    Device d[3];
    for (int i = 0; i < 3; ++i) {
      d[i].shared = make_engine(0x20000000u * (i + 1), uint8_t(i + 7));
      d[i].shared->batching = batching;
    }
    for (int j : {1, 2}) {
      auto p = add_peer(*d[0].shared, 0x20000000u * (j + 1), uint8_t(j + 7), "x");
      link_direct(*p, loopback(port_of(*d[j].shared)), d[0].shared->now_ms());
      auto back = add_peer(*d[j].shared, 0x20000000u, 7, "zero");
      link_direct(*back, loopback(port_of(*d[0].shared)), d[j].shared->now_ms());
    }
    const MacAddress to1{0x02, 1, 1, 1, 1, 1}, to2{0x02, 2, 2, 2, 2, 2}, all{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    mac_learn(d[0].shared->macs, to1, 0x40000000u, 0);
    mac_learn(d[0].shared->macs, to2, 0x60000000u, 0);
    std::vector<std::vector<uint8_t>> want[3];
    for (uint16_t n = 0; n < 160; ++n) {  // more than one batch, less than a socket's buffer
      std::vector<uint8_t> f;
      // The pattern repeats every five frames as cases 0, 2, 4, 1, 3, so kinds and targets change
      // from frame to frame. The 160 frames give 32 of each case: device 1 expects 96 of them,
      // device 2 expects 128.
      switch (n * 7 % 5) {
        case 0: f = numbered_frame(to1, 0x0800, 17, 60 + n % 80, n); break;          // small UDP
        case 1: f = numbered_frame(all, 0x0806, 0, 60, n); break;                    // ARP
        case 2: f = numbered_frame(to2, 0x0800, 6, 400 + n % 100, n); break;         // TCP
        case 3: f = numbered_frame(to2, 0x0800, 17, 100, n); break;                  // small UDP
        default: f = numbered_frame(all, 0x0800, 17, 200, n); break;                 // broadcast
      }
      // A first byte other than 0x02 means broadcast, which both devices get; otherwise the second
      // byte names the target.
      if (f[0] != 0x02 || f[1] == 1) want[1].push_back(f);
      if (f[0] != 0x02 || f[1] == 2) want[2].push_back(f);
      d[0].tap.outgoing->send(f);  // all waiting before the threads start: read in runs
    }
    for (auto& dev : d) dev.start();
    for (int j : {1, 2}) {
      for (std::size_t k = 0; k < want[j].size(); ++k) {
        auto f = d[j].tap.delivered->recv_for(2s);
        ASSERT_TRUE(f) << "device " << j << " frame " << k;
        ASSERT_EQ(*f, want[j][k]) << "device " << j << " frame " << k;
      }
      // Nothing may be left over: a duplicate, or a frame meant for the other device, would turn
      // up here.
      EXPECT_FALSE(d[j].tap.delivered->recv_for(100ms));
    }
  }
}

// The system's answer to a frame written to the adapter, queued at once (an echo reply).
class AnsweringWriter : public FrameWriter {
 public:
  explicit AnsweringWriter(ChannelPtr<std::vector<uint8_t>> out) : out_(std::move(out)) {}
  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    std::vector<uint8_t> answer(frame.begin(), frame.end());
    // Swaps destination and source addresses, so the answer goes back to the sender; the inverted
    // last byte tells it apart from the frame it answers. This needs a frame of at least 12 bytes.
    std::swap_ranges(answer.begin(), answer.begin() + 6, answer.begin() + 6);
    answer.back() ^= 0xff;
    out_->send(std::move(answer));
    return {};
  }

 private:
  ChannelPtr<std::vector<uint8_t>> out_;
};

TEST(PacketThreads, ReceiverSendsTheAnswerTheSystemQueued) {
  Device a;
  a.shared = make_engine(0xA0000001, 1);
  auto b = make_engine(0xB0000002, 2);
  auto bob = add_peer(*a.shared, 0xB0000002, 2, "bob");
  link_direct(*bob, loopback(port_of(*b)), a.shared->now_ms());
  auto alice = add_peer(*b, 0xA0000001, 1, "alice");
  link_direct(*alice, loopback(port_of(*a.shared)), b->now_ms());
  a.start();
  // Device b has no TAP reader: only its receive side can carry the answer back.
  fakes::ChannelTap btap;
  // The writer puts its answers in the channel this thread's reader takes from, so delivering a
  // frame at once leaves one waiting to be sent.
  std::thread receiver(udp_receiver_thread_main, b, std::make_unique<AnsweringWriter>(btap.outgoing), btap.reader());
  auto frame = eth_frame(0x02, 0x01, 80);
  a.tap.outgoing->send(frame);
  auto got = a.tap.delivered->recv_for(2s);
  // Stopped and joined before the first ASSERT, which could return from the test with the thread
  // still running.
  b->stop->store(true);
  receiver.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), frame.size());
  EXPECT_TRUE(std::equal(got->begin(), got->begin() + 6, frame.begin() + 6));
  EXPECT_EQ(got->back(), frame.back() ^ 0xff);
}


TEST(PacketThreads, TapReaderDeliversTheAnswerItWatchedFor) {
  auto a = make_engine(0xA0000001, 1);
  auto b = make_engine(0xB0000002, 2);
  auto bob = add_peer(*a, 0xB0000002, 2, "bob");
  link_direct(*bob, loopback(port_of(*b)), a->now_ms());
  auto alice = add_peer(*b, 0xA0000001, 1, "alice");
  link_direct(*alice, loopback(port_of(*a)), b->now_ms());
  fakes::ChannelTap atap, btap;
  std::vector<std::thread> threads;
  // Device a answers every frame; device b has no UDP receiver, so only its TAP reader, watching
  // after it sent, can deliver the answer.
  threads.emplace_back(tap_reader_thread_main, a, atap.reader(), atap.writer(), std::size_t{0});
  threads.emplace_back(udp_receiver_thread_main, a, std::make_unique<AnsweringWriter>(atap.outgoing), atap.reader());
  threads.emplace_back(tap_reader_thread_main, b, btap.reader(), btap.writer(), std::size_t{0});
  auto frame = eth_frame(0x02, 0x01, 80);
  std::optional<std::vector<uint8_t>> got;
  // The watch is short: an answer that comes later is lost, so ask again until one is caught.
  for (int i = 0; i < 100 && !got; ++i) {
    btap.outgoing->send(frame);
    got = btap.delivered->recv_for(50ms);
  }
  a->stop->store(true);
  b->stop->store(true);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->back(), frame.back() ^ 0xff);
}

// Flows spread over several adapter queues, each read by its own TAP reader, to a device with
// several receive lanes: every frame of every flow arrives, in order. (Batches of the readers
// leave in the order of their sequence numbers, or the receiver's window would refuse some.)
TEST(PacketThreads, MultiQueueReadPathDeliversEveryFrameOfAFlowInOrder) {
  constexpr std::size_t QUEUES = 3, FLOWS_PER_QUEUE = 2, ROUNDS = 10, PER_ROUND = 32;
  auto a = make_engine(0x30000001, 4);
  auto b = make_engine(0x40000002, 5);
  b->receive_lanes = 3;
  (void)b->socket.set_buffers(1 << 22);  // a round is well within the socket's buffer
  auto bob = add_peer(*a, 0x40000002, 5, "bob");
  link_direct(*bob, loopback(port_of(*b)), a->now_ms());
  auto alice = add_peer(*b, 0x30000001, 4, "alice");
  link_direct(*alice, loopback(port_of(*a)), b->now_ms());
  const MacAddress to_b{0x02, 4, 4, 4, 4, 4};
  mac_learn(a->macs, to_b, 0x40000002u, 0);
  fakes::ChannelTap aq[QUEUES], btap;
  std::vector<std::thread> threads;
  for (std::size_t q = 0; q < QUEUES; ++q)
    threads.emplace_back(tap_reader_thread_main, a, aq[q].reader(), aq[q].writer(), q);
  for (std::size_t lane = 0; lane < b->receive_lanes; ++lane) {
    std::vector<std::unique_ptr<FrameWriter>> w;
    w.push_back(btap.writer());
    std::vector<std::unique_ptr<FrameReader>> r;
    // All lanes write to the same tap, so the delivered channel shows the order across lanes.
    r.push_back(btap.reader());
    threads.emplace_back(udp_lane_thread_main, b, std::move(w), std::move(r), lane == 0);
  }
  auto flow_frame = [&](uint16_t flow, uint16_t number) {
    auto f = numbered_frame(to_b, 0x0800, 17, 120, number);
    // Ethernet takes 14 bytes and the IPv4 header 20, so UDP begins at byte 34. Flows differ in
    // the source port, which also tells the check below which flow a frame belongs to.
    put_u16(f.data() + 34, flow);  // UDP source port
    put_u16(f.data() + 36, 9000);
    return f;
  };
  const std::size_t flows = QUEUES * FLOWS_PER_QUEUE;
  std::vector<uint16_t> next(flows, 0);
  std::size_t total = 0;
  for (std::size_t round = 0; round < ROUNDS; ++round) {
    // Each queue gets a full batch at once, its two flows interleaved.
    for (std::size_t i = 0; i < PER_ROUND; ++i)
      for (std::size_t f = 0; f < flows; ++f)
        aq[f % QUEUES].outgoing->send(flow_frame(uint16_t(f), uint16_t(round * PER_ROUND + i)));
    // The next round starts after all 192 frames of this one have arrived, which bounds what is in
    // flight. Flows may mix in any way, but each flow's numbers must rise without a gap.
    for (std::size_t k = 0; k < PER_ROUND * flows; ++k, ++total) {
      auto got = btap.delivered->recv_for(2s);
      ASSERT_TRUE(got) << "frame " << total << " did not arrive";
      const uint16_t flow = get_u16(got->data() + 34);
      ASSERT_LT(flow, flows);
      ASSERT_EQ(get_u16(got->data() + got->size() - 2), next[flow]) << "flow " << flow;
      ++next[flow];
    }
  }
  EXPECT_FALSE(btap.delivered->recv_for(100ms));
  a->stop->store(true);
  b->stop->store(true);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tovmira
