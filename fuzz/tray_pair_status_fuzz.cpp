// The Invite window's handling of pair-status and pair-create replies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "invite_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tovmira::InviteState s;
  tovmira::invite_create_reply(s, text);
  tovmira::invite_status_reply(s, text);
  tovmira::invite_status_reply(s, "waiting " + text);
  tovmira::invite_status_reply(s, "joined " + text);
  return 0;
}
