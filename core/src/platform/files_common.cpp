// The parts of AppendFile that are the same on every system.
#include <utility>

#include "platform/files.hpp"

namespace tovmira {

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_at_open_(other.size_at_open_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    size_at_open_ = other.size_at_open_;
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

}  // namespace tovmira
