#include "fakes/temp_data_dir.hpp"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace tovmira::testing {

TempDataDir::TempDataDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / strf("tovmira-test-{}-{}", rd(), counter.fetch_add(1));
    std::error_code ec;
#ifdef _WIN32
    // Made as the daemon makes its own: a folder open to other users is set aside at its start.
    if (!std::filesystem::exists(path_, ec) && ensure_data_dir(path_) && std::filesystem::is_directory(path_, ec)) break;
#else
    if (std::filesystem::create_directory(path_, ec)) break;
#endif
  }
  saved_ = get_env("TOVMIRA_DIR");
  set_env("TOVMIRA_DIR", path_to_utf8(path_));
}

TempDataDir::~TempDataDir() {
  if (saved_)
    set_env("TOVMIRA_DIR", *saved_);
  else
    unset_env("TOVMIRA_DIR");
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDataDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void TempDataDir::write(const std::string& name, const std::string& text) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace tovmira::testing
