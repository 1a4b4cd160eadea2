// Stand-in until the foundations' resolver lands; removed on merge.
#include "foundations/net.hpp"
namespace tovmira {
std::optional<Endpoint> resolve_ipv4(std::string_view, uint16_t) { return std::nullopt; }
}  // namespace tovmira
