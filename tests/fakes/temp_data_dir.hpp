// A fresh, empty data folder for one test: TOVMIRA_DIR points at it while the object lives.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tovmira::testing {

class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }
  // Whole file as text; empty when missing.
  std::string read(const std::string& name) const;
  void write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
  std::optional<std::string> saved_;
};

}  // namespace tovmira::testing
