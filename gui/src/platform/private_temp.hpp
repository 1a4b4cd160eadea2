// A file of settings handed to another run of the core: in a folder of its own that only the
// user can enter, removed with that folder when the owner goes.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace tovmira {

class PrivateTempFile {
 public:
  // Makes a fresh folder (mode 0700) under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, and in
  // it the new file `name` (mode 0600, never through a link) holding `text`.
  static std::expected<PrivateTempFile, std::string> create(std::string_view name, std::string_view text);
  PrivateTempFile(PrivateTempFile&& o) noexcept;
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  PrivateTempFile(const PrivateTempFile&) = delete;
  ~PrivateTempFile();

  const std::string& path() const { return path_; }
  const std::string& folder() const { return dir_; }
  // The file's current content; refused when it is no longer a plain file of this user.
  std::expected<std::string, std::string> read() const;

 private:
  PrivateTempFile(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_, path_;
};

}  // namespace tovmira
