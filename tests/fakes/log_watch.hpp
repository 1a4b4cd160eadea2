// The lines logged since a point in a test, read from the log history.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "foundations/log.hpp"

namespace tovmira::testing {

class LogWatch {
 public:
  LogWatch() : mark_("log mark " + std::to_string(++counter_)) { log_line(mark_); }
  std::vector<std::string> lines() const {
    auto h = log_history();
    std::size_t start = 0;
    for (std::size_t i = 0; i < h.size(); ++i)
      if (h[i].ends_with(mark_)) start = i + 1;
    return {h.begin() + static_cast<std::ptrdiff_t>(start), h.end()};
  }
  bool has(const std::string& text) const {
    auto l = lines();
    return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.ends_with(text); });
  }
  std::size_t count_containing(const std::string& text) const {
    auto l = lines();
    return static_cast<std::size_t>(
        std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
  }

 private:
  static inline int counter_ = 0;
  std::string mark_;
};

}  // namespace tovmira::testing
