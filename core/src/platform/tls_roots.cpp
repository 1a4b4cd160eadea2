#include <string_view>

#include "platform/tls.hpp"

namespace tovmira {

std::size_t builtin_root_count() {
  static const std::size_t n = [] {
    std::string_view pem = BUILTIN_ROOTS_PEM_text();
    std::size_t count = 0;
    for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
      ++count;
    return count;
  }();
  return n;
}

}  // namespace tovmira
