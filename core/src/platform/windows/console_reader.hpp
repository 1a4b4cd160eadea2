// Console input as UTF-8 (Windows back-end only): a console hands typed text out as UTF-16,
// whatever its code page, so nothing typed is lost to the OEM code page.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tovmira {

class ConsoleUtf8Reader {
 public:
  // Fills up to `n` UTF-16 units (ReadConsoleW): how many, 0 at the end, none on an error.
  using WideRead = std::function<std::optional<std::size_t>(char16_t* buf, std::size_t n)>;
  explicit ConsoleUtf8Reader(WideRead read) : read_(std::move(read)) {}
  // Up to `n` bytes of UTF-8: 0 at the end (also a line that starts with Ctrl+Z, as the
  // console's byte reads give it), none on an error.
  std::optional<std::size_t> read(char* buf, std::size_t n);

 private:
  WideRead read_;
  std::string pending_;        // converted, not handed out yet
  std::u16string high_;        // a lead surrogate whose partner comes with the next read
  bool line_start_ = true;
};

}  // namespace tovmira
