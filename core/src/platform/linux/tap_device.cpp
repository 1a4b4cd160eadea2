// TAP interfaces through /dev/net/tun: one frame per read() and write().
#include "platform/tap_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/linux/ifname.hpp"

namespace tovmira {

namespace {

TapError last_error() { return TapError{static_cast<uint32_t>(errno)}; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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

struct TapOverlapped::State {};
TapOverlapped::TapOverlapped() = default;
TapOverlapped::TapOverlapped(TapOverlapped&&) noexcept = default;
TapOverlapped& TapOverlapped::operator=(TapOverlapped&&) noexcept = default;
TapOverlapped::~TapOverlapped() = default;

TapOverlapped new_tap_overlapped(TapHandle handle) {
  TapOverlapped ctx;
  ctx.handle = handle;
  return ctx;
}

std::expected<TapHandle, TapError> tap_open_device(const TapAdapter& adapter) {
  if (!is_valid_ifname(adapter.guid)) return std::unexpected(TapError{EINVAL});
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, adapter.guid.data(), adapter.guid.size());
  // EBUSY: another program holds the interface; EINVAL/EPERM: not a TAP we may take.
  TapError err{0};
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    err = last_error();
  } else if (std::strncmp(ifr.ifr_name, adapter.guid.c_str(), IFNAMSIZ) != 0) {
    err = TapError{EINVAL};
  } else if (!set_link_up(adapter.guid.c_str())) {
    err = errno ? last_error() : TapError{EIO};
  }
  if (err.code != 0) {
    ::close(fd);
    return std::unexpected(err);
  }
  return static_cast<TapHandle>(fd);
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

bool tap_set_media_status(TapHandle handle, bool connected) {
  int carrier = connected ? 1 : 0;
  return ::ioctl(static_cast<int>(handle), TUNSETCARRIER, &carrier) == 0;
}

void tap_close_handle(TapHandle handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

std::expected<std::size_t, TapError> tap_read(TapOverlapped& ctx, std::span<uint8_t> buf,
                                              std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(ctx.handle), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r == 0) return 0;
  if (r < 0) {
    if (errno == EINTR) return 0;
    return std::unexpected(last_error());
  }
  if (p.revents & POLLNVAL) return std::unexpected(TapError{EBADF});
  ssize_t n = ::read(p.fd, buf.data(), buf.size());
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) return std::unexpected(TapError{EIO});
  if (errno == EAGAIN || errno == EINTR) return 0;
  return std::unexpected(last_error());
}

std::expected<void, TapError> tap_write(TapOverlapped&, TapHandle handle, std::span<const uint8_t> frame) {
  int fd = static_cast<int>(handle);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = ::write(fd, frame.data(), frame.size());
    if (n >= 0) return {};
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(last_error());
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(TAP_WAIT.count()));
  }
  return std::unexpected(TapError{EAGAIN});
}

std::expected<std::pair<TapHandle, TapHandle>, TapError> tap_frame_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(last_error());
  return std::pair<TapHandle, TapHandle>{fds[0], fds[1]};
}

}  // namespace tovmira
