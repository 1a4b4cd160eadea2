// The settings form's fill from a getcfg reply, and the setcfg text collected back from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings_form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto values = tovmira::settings_values_from(tovmira::parse_getcfg_reply(text));
  auto c = tovmira::collect_settings_values(values);
  // Whatever arrives, what goes back is one line per row or nothing at all.
  std::size_t lines = 0;
  for (char ch : c.text) lines += ch == '\n';
  if (!(c.refusal.empty() ? lines == 23 : c.text.empty())) __builtin_trap();
  return 0;
}
