// Letters and digits of any script, as device names allow them.
#pragma once

namespace tovmira {

// Alphabetic, or general category Nd, Nl or No.
bool is_unicode_alnum(char32_t c);

}  // namespace tovmira
