#include "platform/system_words.hpp"

#include <cerrno>
#include <cstring>

#include "foundations/text.hpp"

namespace tovmira {

std::string reply_timeout_text() { return std::strerror(ETIMEDOUT); }

const std::string& token_unreadable_text() {
  static const std::string text = "cannot read the control token: add your user to group tovmira";
  return text;
}

std::string core_not_found_text(const std::string& tried) { return strf("{}: not found", tried); }

}  // namespace tovmira
