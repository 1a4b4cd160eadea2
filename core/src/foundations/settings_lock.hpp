// One settings change at a time: within the process (a mutex) and between processes (an
// exclusive lock on config.lock in the data folder). Held around load, change and save only,
// never across a network start, a command run or a wait for a server.
#pragma once
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "foundations/config.hpp"
#include "platform/file_lock.hpp"

namespace tovmira {

class SettingsLock {
 public:
  SettingsLock();  // waits for both locks; a lock file that cannot be opened leaves the mutex
 private:
  std::unique_lock<std::mutex> process_;
  FileLock file_;
};

// Loads the settings, applies `change` and saves, under the lock. An error of `change` saves
// nothing and is returned; so is the save error.
std::expected<void, std::string> update_config(const std::function<std::expected<void, std::string>(Config&)>& change);

}  // namespace tovmira
