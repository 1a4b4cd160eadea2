// Messages from the pairing server: offers as the joiner reads them, answers as the creator
// reads them, the creator's replies as the joiner reads them, and short codes as typed. First
// byte: 0 offer, 1 answer, 2 a sealed offer body (so the fuzzer reaches the checks behind the
// tag), 3 a reply to an answer, raw and sealed, anything else a short code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundations/invite.hpp"
#include "service/pairing.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Key32 key = derive_pairing_keys("R8WTJC5NB3VX").key;
  ByteView rest(data + 1, size - 1);
  switch (data[0]) {
    case 0:
      (void)open_offer(key, rest, 1'800'000'000);
      break;
    case 1:
      if (auto name = open_answer(key, rest); name && name->size() > PAIRING_ANSWER_MAX) __builtin_trap();
      break;
    case 2: {
      Bytes offer = {'Z', 'R', '1'};
      Bytes sealed = aead_seal(key, rest);
      offer.insert(offer.end(), sealed.begin(), sealed.end());
      (void)open_offer(key, offer, 1'800'000'000);
      if (auto name = open_answer(key, sealed); name && name->size() > PAIRING_ANSWER_MAX) __builtin_trap();
      break;
    }
    case 3: {
      constexpr std::size_t NONCE = 12;  // the AEAD's nonce, which leads every sealed text
      static const Bytes answer = seal_answer(key, "Kitchen");
      // A forged reply never confirms; a sealed one confirms only when it holds the answer's nonce.
      if (confirms(key, rest, answer)) __builtin_trap();
      const bool is_its_nonce = std::equal(rest.begin(), rest.end(), answer.begin(), answer.begin() + NONCE);
      if (confirms(key, aead_seal(key, rest), answer) != is_its_nonce) __builtin_trap();
      // The creator's reply to an answer confirms that answer exactly when it holds a whole nonce.
      if (confirms(key, seal_confirmation(key, rest), rest) != (rest.size() >= NONCE)) __builtin_trap();
      break;
    }
    default: {
      auto code = normalize_short_code(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()));
      if (code && code->size() != 12) __builtin_trap();
      break;
    }
  }
  return 0;
}
