#include "service/service_start.hpp"

#include <vector>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/host_tools.hpp"
#include "platform/process.hpp"

namespace tovmira {

std::expected<void, std::string> start_service() {
  std::vector<std::string> argv;
  if (host_toolset() == HostToolset::windows_netsh)
    argv = {"sc", "start", std::string(identity_get("app.service"))};
  else
    argv = {find_tool({"/usr/bin/systemctl", "/bin/systemctl"}), "start", std::string(identity_get("app.unit"))};
  auto r = run_process(argv, true);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code == 0) return {};
  std::string why(trim_unicode(r->err.empty() ? r->out : r->err));
  if (why.empty()) why = strf("{} exited with {}", argv[0], r->exit_code);
  return std::unexpected(why);
}

}  // namespace tovmira
