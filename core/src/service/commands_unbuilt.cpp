// Command words whose work is not part of this build yet. Each says so and fails; building a
// command means deleting its entry here and adding its own file.
#include "foundations/text.hpp"
#include "service/commands.hpp"

namespace tovmira {

namespace {
int not_available(std::string_view word) {
  print_err(strf("tovmira: '{}' is not available in this build\n", word));
  return 1;
}
}  // namespace

int cmd_doctor(CommandArgs) { return not_available("doctor"); }

}  // namespace tovmira
