#include "platform/env.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "foundations/text.hpp"

namespace tovmira {

std::optional<std::string> get_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::optional<std::string> computer_name() {
  if (auto v = get_env("COMPUTERNAME")) return v;
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0' || !is_valid_utf8(buf)) return std::nullopt;
  return std::string(buf);
}

std::filesystem::path default_data_dir() { return "/var/lib/tovmira"; }

std::string_view os_arch_word() { return "linux/x86_64"; }

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}


void prepare_std_streams() {}

}  // namespace tovmira
