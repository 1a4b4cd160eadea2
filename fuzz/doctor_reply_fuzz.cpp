// The doctor's reading of the daemon's status and peers replies: any bytes, no crash, and
// every line it prints is one of its three forms or a detail line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundations/text.hpp"
#include "service/doctor.hpp"

using namespace tovmira;

namespace {
void check(const DoctorLines& l) {
  unsigned problems = 0;
  for (auto line : split(l.text, '\n')) {
    if (line.empty()) continue;
    if (line.starts_with("  !!  ")) ++problems;
    else if (!line.starts_with("  ok  ") && !line.starts_with("  --  ") && !line.starts_with("        ")) std::abort();
  }
  if (problems != l.problems) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  auto daemon = doctor_daemon_part(reply);
  // Values come from the reply's lines, so the part's own lines keep their forms.
  check(daemon.lines);
  check(doctor_peers_part(reply));
  return 0;
}
