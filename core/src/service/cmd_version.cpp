#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "service/commands.hpp"

namespace tovmira {

int cmd_version(CommandArgs) {
  print_out(strf("{} {}\n", app_name(), app_version()));
  return 0;
}

}  // namespace tovmira
