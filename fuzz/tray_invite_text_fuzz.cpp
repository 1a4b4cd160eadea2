// Invite text typed or pasted into the Join window: its kind, the argument and the text that
// config-import reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core_transfers.hpp"
#include "join_code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kind = tovmira::classify_invite_text(text);
  auto arg = tovmira::join_argument("save", text, "pw");
  auto import = tovmira::join_arg_to_import_text(arg);
  // The code travels without white space, so it reaches config-import as typed.
  if (kind != tovmira::InviteTextKind::Empty && import.rfind(tovmira::without_white_space(text), 0) != 0)
    __builtin_trap();
  (void)tovmira::join_check(kind, text);
  return 0;
}
