#include "fakes/fake_host.hpp"

namespace tovmira::testing {

std::string joined(const Command& c) {
  std::string out;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i) out.push_back(' ');
    out += c[i];
  }
  return out;
}

void FakeHost::answer(const std::string& needle, int exit_code, std::string out, std::string err) {
  Rule r;
  r.match = [needle](const Command& c) { return joined(c).find(needle) != std::string::npos; };
  r.result.exit_code = exit_code;
  r.result.out = std::move(out);
  r.result.err = std::move(err);
  rules.push_back(std::move(r));
}

HostEnv FakeHost::env() {
  HostEnv e;
  e.connection_name = [this](std::string_view guid) -> std::optional<std::string> {
    auto it = names.find(std::string(guid));
    if (it == names.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  e.run = [this](std::span<const std::string> argv, bool capture) -> std::expected<ProcessResult, std::string> {
    Command c(argv.begin(), argv.end());
    runs.push_back(c);
    captured.push_back(capture);
    for (const auto& r : rules) {
      if (!r.match(c)) continue;
      if (r.cannot_start) return std::unexpected(std::string("cannot start"));
      ProcessResult p = r.result;
      if (!capture) p.out.clear(), p.err.clear();
      return p;
    }
    return ProcessResult{0, {}, {}};
  };
  e.commands = commands_;
  e.executable_path = [this] { return exe; };
  return e;
}

}  // namespace tovmira::testing
