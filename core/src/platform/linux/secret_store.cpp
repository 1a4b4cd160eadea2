// Secrets at rest: sealed with ChaCha20-Poly1305 under SHA-256 of a random key file in the
// data folder and this machine's id. A copied data folder opens only on the same machine
// (same machine id), and the key file is readable only by the folder's owner and group.
#include "platform/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundations/crypto.hpp"
#include "foundations/datadir.hpp"
#include "foundations/text.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace tovmira {

namespace {
constexpr std::size_t KEY_FILE_BYTES = 32;

std::string machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = read_file(path)) {
      std::string id(trim_ascii(*text));
      if (!id.empty()) return id;
    }
  }
  return {};
}

std::expected<std::string, std::string> read_key_file(const std::filesystem::path& path) {
  auto data = read_file(path);
  if (!data) return std::unexpected(data.error().text);
  if (data->size() != KEY_FILE_BYTES) return std::unexpected(strf("{}: not a machine key", path.string()));
  return *data;
}

// Made once; O_EXCL keeps a second process from replacing a key already in use.
std::expected<std::string, std::string> create_key_file(const std::filesystem::path& path) {
  uint8_t key[KEY_FILE_BYTES];
  random_bytes(key);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    if (errno == EEXIST) return read_key_file(path);
    return std::unexpected(strf("{}: {}", path.string(), std::strerror(errno)));
  }
  bool ok = fchmod(fd, 0640) == 0 && ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && fsync(fd) == 0;
  // Members of the folder's group read settings too, so they need the key.
  struct stat dir{};
  if (ok && stat(path.parent_path().empty() ? "." : path.parent_path().c_str(), &dir) == 0)
    (void)fchown(fd, static_cast<uid_t>(-1), dir.st_gid);
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return std::unexpected(strf("{}: {}", path.string(), std::strerror(err)));
  }
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

std::expected<Key32, std::string> sealing_key(bool create) {
  auto dir = usable_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path path = *dir / "machine.key";
  auto file = read_key_file(path);
  if (!file && create && !std::filesystem::exists(path)) file = create_key_file(path);
  if (!file) return std::unexpected(file.error());
  std::string material = *file + machine_id();
  Key32 key = sha256(std::span(reinterpret_cast<const uint8_t*>(material.data()), material.size()));
  std::fill(material.begin(), material.end(), '\0');
  return key;
}
}  // namespace

std::expected<std::vector<uint8_t>, std::string> protect_secret(std::span<const uint8_t> plain,
                                                                std::string_view /*description*/) {
  auto key = sealing_key(true);
  if (!key) return std::unexpected(key.error());
  return aead_seal(*key, plain);
}

std::expected<std::vector<uint8_t>, std::string> unprotect_secret(std::span<const uint8_t> blob) {
  auto key = sealing_key(false);
  if (!key) return std::unexpected(key.error());
  auto plain = aead_open(*key, blob);
  if (!plain) return std::unexpected(std::string("the secret was not sealed on this machine or is damaged"));
  return *plain;
}

}  // namespace tovmira
