// The control port's request reader fed in random chunks, the line splitter and the words'
// argument readers: no crash, bounded buffers, and the split parts are pieces of the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundations/text.hpp"
#include "service/control_protocol.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte seeds the chunk sizes.
  unsigned seed = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  ControlLineReader reader;
  while (!rest.empty() && reader.state() == ControlLineReader::State::more) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = 1 + (seed >> 16) % 64;
    if (n > rest.size()) n = rest.size();
    reader.feed(rest.first(n));
    rest = rest.subspan(n);
  }
  auto state = reader.finish();
  if (reader.line().size() > CONTROL_LINE_MAX) std::abort();
  if (state == ControlLineReader::State::line) {
    std::string_view line = reader.line();
    if (line.find('\n') != std::string_view::npos || !is_valid_utf8(line)) std::abort();
    auto req = split_control_line(line);
    auto inside = [&](std::string_view part) {
      return part.empty() || (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
    };
    if (!inside(req.token) || !inside(req.word) || !inside(req.argument)) std::abort();
    if (req.token.find(' ') != std::string_view::npos || req.word.find(' ') != std::string_view::npos) std::abort();
    (void)parse_logs_count(req.argument);
    auto join = parse_join_arguments(req.argument);
    if (!is_valid_utf8(join.password)) std::abort();
    if (auto inv = parse_invite_arguments(req.argument); inv && inv->locked && inv->password.empty()) std::abort();
  }
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(utf8_lossy(raw))) std::abort();
  (void)reply_error_tail(raw);
  return 0;
}
