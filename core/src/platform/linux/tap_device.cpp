// TAP interfaces through /dev/net/tun: one frame per read() and write(), each behind a
// virtio-net header (IFF_VNET_HDR) so that offloads can be switched on later; the plain calls
// hide the header.
#include "platform/tap_device.hpp"

#include <fcntl.h>
#include <net/if_arp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/linux/fd.hpp"
#include "platform/linux/ifname.hpp"

namespace tovmira {

namespace {

TapError last_error() { return TapError{static_cast<uint32_t>(errno)}; }

constexpr short TAP_FLAGS = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;

// A multi-queue interface takes every further TUNSETIFF as one more queue instead of refusing
// it with EBUSY: an abstract socket named after the interface keeps the first opener
// exclusive. Abstract names live per network namespace like interface names and go with the
// process. Guards by the device handle they belong to; never destroyed, so that a device
// closed late in the exit still finds them.
struct Guards {
  std::mutex mu;
  std::map<TapHandle, int> by_handle;
};
Guards& guards() {
  static Guards* g = new Guards;
  return *g;
}

std::expected<Fd, TapError> bind_guard(const std::string& ifname) {
  Fd s{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(last_error());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "tovmira-tap/" + ifname;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
    return std::unexpected(errno == EADDRINUSE ? TapError{EBUSY} : last_error());
  return s;
}

// The interface name behind a tun file descriptor.
bool attached_name(int fd, ifreq& ifr) {
  std::memset(&ifr, 0, sizeof ifr);
  return ::ioctl(fd, TUNGETIFF, &ifr) == 0;
}

bool set_link_up(const char* name) {
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0) return false;
  if (ifr.ifr_flags & IFF_UP) return true;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(s.fd, SIOCSIFFLAGS, &ifr) == 0;
}

}  // namespace

std::string TapError::text() const { return std::generic_category().message(static_cast<int>(code)); }

bool tap_error_is_busy(const TapError& e) { return e.code == EBUSY; }

// The virtio-net header in front of every frame (linux/virtio_net.h does not compile as C++),
// in host byte order; TUNSETVNETHDRSZ pins its size at open.
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr int VNET_HEADER = sizeof(virtio_net_hdr);

struct TapOverlapped::State {
  bool vnet = false;  // reads and writes carry a virtio-net header
};
TapOverlapped::TapOverlapped() = default;
TapOverlapped::TapOverlapped(TapOverlapped&&) noexcept = default;
TapOverlapped& TapOverlapped::operator=(TapOverlapped&&) noexcept = default;
TapOverlapped::~TapOverlapped() = default;

TapOverlapped new_tap_overlapped(TapHandle handle) {
  TapOverlapped ctx;
  ctx.handle = handle;
  ctx.state = std::make_unique<TapOverlapped::State>();
  ifreq ifr;
  ctx.state->vnet = attached_name(static_cast<int>(handle), ifr) && (ifr.ifr_flags & IFF_VNET_HDR);
  return ctx;
}

std::expected<TapHandle, TapError> tap_open_device(const TapAdapter& adapter) {
  if (!is_valid_ifname(adapter.guid)) return std::unexpected(TapError{EINVAL});
  auto guard = bind_guard(adapter.guid);
  if (!guard) return std::unexpected(guard.error());
  Fd fd{::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(last_error());
  ifreq ifr{};
  ifr.ifr_flags = TAP_FLAGS | IFF_MULTI_QUEUE;
  std::memcpy(ifr.ifr_name, adapter.guid.data(), adapter.guid.size());
  int set = ::ioctl(fd.fd, TUNSETIFF, &ifr);
  if (set != 0 && errno == EINVAL) {
    // An existing persistent single-queue interface: it refuses a second opener by itself.
    guard->reset();
    ifr.ifr_flags = TAP_FLAGS;
    set = ::ioctl(fd.fd, TUNSETIFF, &ifr);
  }
  // EBUSY: another program holds the interface; EINVAL/EPERM: not a TAP we may take.
  if (set != 0) return std::unexpected(last_error());
  if (std::strncmp(ifr.ifr_name, adapter.guid.c_str(), IFNAMSIZ) != 0) return std::unexpected(TapError{EINVAL});
  if (int hs = VNET_HEADER; ::ioctl(fd.fd, TUNSETVNETHDRSZ, &hs) != 0 || ::ioctl(fd.fd, TUNSETOFFLOAD, 0u) != 0)
    return std::unexpected(last_error());
  if (!set_link_up(adapter.guid.c_str())) return std::unexpected(errno ? last_error() : TapError{EIO});
  const auto handle = static_cast<TapHandle>(fd.release());
  if (guard->fd >= 0) {
    std::lock_guard lock(guards().mu);
    guards().by_handle[handle] = guard->release();
  }
  return handle;
}

std::expected<TapHandle, TapError> tap_open_queue(TapHandle device) {
  ifreq ifr;
  if (!attached_name(static_cast<int>(device), ifr) || !(ifr.ifr_flags & IFF_MULTI_QUEUE))
    return std::unexpected(TapError{EOPNOTSUPP});
  Fd fd{::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(last_error());
  ifr.ifr_flags = TAP_FLAGS | IFF_MULTI_QUEUE;
  // Offloads are device-wide: the first handle's stay.
  if (int hs = VNET_HEADER; ::ioctl(fd.fd, TUNSETIFF, &ifr) != 0 || ::ioctl(fd.fd, TUNSETVNETHDRSZ, &hs) != 0)
    return std::unexpected(last_error());
  return static_cast<TapHandle>(fd.release());
}

std::optional<MacAddress> tap_get_mac(TapHandle handle) {
  ifreq ifr;
  if (!attached_name(static_cast<int>(handle), ifr)) return std::nullopt;
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  ifr.ifr_flags = 0;
  if (::ioctl(s.fd, SIOCGIFHWADDR, &ifr) != 0) return std::nullopt;
  MacAddress mac;
  std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
  return mac;
}

bool tap_set_mac(TapHandle handle, const MacAddress& mac) {
  ifreq ifr;
  if (!attached_name(static_cast<int>(handle), ifr)) return false;
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return false;
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(ifr.ifr_hwaddr.sa_data, mac.data(), mac.size());
  return ::ioctl(s.fd, SIOCSIFHWADDR, &ifr) == 0;
}

bool tap_set_media_status(TapHandle handle, bool connected) {
  int carrier = connected ? 1 : 0;
  return ::ioctl(static_cast<int>(handle), TUNSETCARRIER, &carrier) == 0;
}

void tap_close_handle(TapHandle handle) {
  if (handle < 0) return;
  Fd guard;  // closed after the device, so that the next opener finds the interface free
  auto& g = guards();
  // Under the lock so that the number, once free, cannot be taken and entered meanwhile.
  std::lock_guard lock(g.mu);
  if (auto it = g.by_handle.find(handle); it != g.by_handle.end()) {
    guard.fd = it->second;
    g.by_handle.erase(it);
  }
  ::close(static_cast<int>(handle));
}

namespace {

FrameOffload offload_of(const virtio_net_hdr& h) {
  return FrameOffload{h.flags, h.gso_type, h.hdr_len, h.gso_size, h.csum_start, h.csum_offset};
}

// One read of a frame (and its header when the device has them): bytes of frame, 0 when
// nothing is waiting, -1 with errno on failure.
ssize_t read_once(int fd, bool vnet, virtio_net_hdr& h, std::span<uint8_t> buf) {
  if (!vnet) {
    h = virtio_net_hdr{};
    return std::min<ssize_t>(::read(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  }
  iovec iov[2] = {{&h, sizeof h}, {buf.data(), buf.size()}};
  ssize_t n = ::readv(fd, iov, 2);
  if (n < 0) return n;
  if (n < VNET_HEADER) {
    errno = EIO;
    return -1;
  }
  return std::min<ssize_t>(n - VNET_HEADER, static_cast<ssize_t>(buf.size()));
}

std::expected<std::size_t, TapError> read_frame(TapOverlapped& ctx, virtio_net_hdr& h, std::span<uint8_t> buf,
                                                std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(ctx.handle);
  const bool vnet = ctx.state && ctx.state->vnet;
  // Under load a frame is usually waiting: try it before sleeping in poll.
  ssize_t first = read_once(fd, vnet, h, buf);
  if (first > 0) return static_cast<std::size_t>(first);
  if (first == 0) return std::unexpected(TapError{EIO});
  if (errno != EAGAIN && errno != EINTR) return std::unexpected(last_error());
  if (wait.count() <= 0) return 0;  // a try: one system call when nothing is waiting
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r == 0) return 0;
  if (r < 0) {
    if (errno == EINTR) return 0;
    return std::unexpected(last_error());
  }
  if (p.revents & POLLNVAL) return std::unexpected(TapError{EBADF});
  ssize_t n = read_once(fd, vnet, h, buf);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) return std::unexpected(TapError{EIO});
  if (errno == EAGAIN || errno == EINTR) return 0;
  return std::unexpected(last_error());
}

std::expected<void, TapError> write_frame(const TapOverlapped& ctx, TapHandle handle, const virtio_net_hdr& h,
                                          std::span<const uint8_t> frame) {
  const int fd = static_cast<int>(handle);
  const bool vnet = ctx.state && ctx.state->vnet;
  iovec iov[2] = {{const_cast<virtio_net_hdr*>(&h), sizeof h}, {const_cast<uint8_t*>(frame.data()), frame.size()}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = vnet ? ::writev(fd, iov, 2) : ::write(fd, frame.data(), frame.size());
    if (n >= 0) return {};
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(last_error());
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(TAP_WAIT.count()));
  }
  return std::unexpected(TapError{EAGAIN});
}

}  // namespace

std::expected<std::size_t, TapError> tap_read(TapOverlapped& ctx, std::span<uint8_t> buf,
                                              std::chrono::milliseconds wait) {
  virtio_net_hdr h{};
  auto n = read_frame(ctx, h, buf, wait);
  if (!n || *n == 0 || (h.flags == 0 && h.gso_type == GSO_NONE)) return n;
  // Offloads were switched on by someone else: a super-frame cannot be handed on as one frame.
  const FrameOffload off = offload_of(h);
  if (off.gso_type != GSO_NONE || !finish_checksum(off, buf.first(*n))) return 0;
  return n;
}

bool tap_can_try_read(const TapOverlapped&) { return true; }

std::expected<bool, TapError> tap_wait_readable(TapOverlapped& ctx, std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(ctx.handle), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r < 0) {
    if (errno == EINTR) return false;
    return std::unexpected(last_error());
  }
  if (r > 0 && (p.revents & POLLNVAL)) return std::unexpected(TapError{EBADF});
  return r > 0;
}

std::expected<void, TapError> tap_write(TapOverlapped& ctx, TapHandle handle, std::span<const uint8_t> frame) {
  return write_frame(ctx, handle, virtio_net_hdr{}, frame);
}

bool tap_enable_offload(TapOverlapped& ctx) {
  if (!ctx.state || !ctx.state->vnet) return false;
  const unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  return ::ioctl(static_cast<int>(ctx.handle), TUNSETOFFLOAD, features) == 0;
}

bool tap_can_write_offload(const TapOverlapped& ctx) { return ctx.state && ctx.state->vnet; }

std::expected<std::size_t, TapError> tap_read_offload(TapOverlapped& ctx, FrameOffload& off, std::span<uint8_t> buf,
                                                      std::chrono::milliseconds wait) {
  if (!ctx.state || !ctx.state->vnet) return std::unexpected(TapError{EOPNOTSUPP});
  virtio_net_hdr h{};
  auto n = read_frame(ctx, h, buf, wait);
  off = offload_of(h);
  // A cut super-frame is no frame at all.
  if (n && *n >= buf.size() && off.gso_type != GSO_NONE) return 0;
  return n;
}

std::expected<void, TapError> tap_write_offload(TapOverlapped& ctx, TapHandle handle, const FrameOffload& off,
                                                std::span<const uint8_t> frame) {
  if (!ctx.state || !ctx.state->vnet) return std::unexpected(TapError{EOPNOTSUPP});
  virtio_net_hdr h{};
  h.flags = off.flags;
  h.gso_type = off.gso_type;
  h.hdr_len = off.hdr_len;
  h.gso_size = off.gso_size;
  h.csum_start = off.csum_start;
  h.csum_offset = off.csum_offset;
  return write_frame(ctx, handle, h, frame);
}

std::expected<std::pair<TapHandle, TapHandle>, TapError> tap_frame_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(last_error());
  return std::pair<TapHandle, TapHandle>{fds[0], fds[1]};
}

}  // namespace tovmira
