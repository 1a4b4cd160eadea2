#include "foundations/settings_lock.hpp"

#include "foundations/datadir.hpp"

namespace tovmira {

namespace {
std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

SettingsLock::SettingsLock() : process_(settings_mutex()) {
  // Without a usable folder there is nothing to save either: the save reports why.
  if (auto dir = usable_data_dir())
    if (auto lock = FileLock::wait_exclusive(*dir / "config.lock")) file_ = std::move(*lock);
}

std::expected<void, std::string> update_config(const std::function<std::expected<void, std::string>(Config&)>& change) {
  SettingsLock lock;
  Config cfg = load_config();
  if (auto r = change(cfg); !r) return r;
  return save_config(cfg);
}

}  // namespace tovmira
