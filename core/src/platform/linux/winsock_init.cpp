#include "platform/winsock_init.hpp"

namespace tovmira {

void ensure_winsock() {}

}  // namespace tovmira
