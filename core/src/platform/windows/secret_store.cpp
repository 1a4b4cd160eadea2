#include "platform/secret_store.hpp"

#include <windows.h>
#include <dpapi.h>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {
std::vector<uint8_t> take_blob(DATA_BLOB& blob) {
  std::vector<uint8_t> out(blob.pbData, blob.pbData + blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return out;
}
}  // namespace

std::expected<std::vector<uint8_t>, std::string> protect_secret(std::span<const uint8_t> plain,
                                                                std::string_view description) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  const std::u16string desc = to_wide(description);
  if (!CryptProtectData(&in, reinterpret_cast<LPCWSTR>(desc.c_str()), nullptr, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::unexpected(strf("CryptProtectData failed (error {})", static_cast<unsigned long>(GetLastError())));
  return take_blob(out);
}

std::expected<std::vector<uint8_t>, std::string> unprotect_secret(std::span<const uint8_t> blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::unexpected(strf("CryptUnprotectData failed (error {})", static_cast<unsigned long>(GetLastError())));
  return take_blob(out);
}

}  // namespace tovmira
