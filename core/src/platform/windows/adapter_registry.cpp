// Network adapters from the registry's network adapter class.
#include "platform/adapter_registry.hpp"

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/windows/registry.hpp"

namespace tovmira {

namespace {

std::string decode_units(const char16_t* units, std::size_t n) {
  while (n > 0 && units[n - 1] == 0) --n;
  std::u16string_view v(units, n);
  // Inner NULs (multi-string values) are kept; from_wide alone would stop at the first.
  std::string out;
  std::size_t at = 0;
  while (at <= v.size()) {
    auto nul = v.find(u'\0', at);
    if (nul == std::u16string_view::npos) nul = v.size();
    out += from_wide(v.substr(at, nul - at));
    if (nul == v.size()) break;
    out.push_back('\0');
    at = nul + 1;
  }
  return out;
}

std::string connection_key_path(std::string_view guid) {
  auto at = NET_CONNECTION_KEY.find("{}");
  std::string out(NET_CONNECTION_KEY.substr(0, at));
  out += guid;
  out += NET_CONNECTION_KEY.substr(at + 2);
  return out;
}

}  // namespace

RegKey::RegKey(std::string_view path) {
  auto w = to_wide(path);
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<const wchar_t*>(w.c_str()), 0, KEY_READ, &h) ==
      ERROR_SUCCESS)
    h_ = h;
}

RegKey::~RegKey() {
  if (h_) RegCloseKey(h_);
}

std::vector<std::string> reg_enum_subkeys(HKEY key) {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.push_back(decode_units(reinterpret_cast<const char16_t*>(name), len));
  }
  return out;
}

std::optional<std::string> reg_read_string(HKEY key, std::string_view value_name) {
  alignas(char16_t) BYTE buf[1024] = {};
  DWORD size = sizeof buf;
  auto name = to_wide(value_name);
  if (RegQueryValueExW(key, reinterpret_cast<const wchar_t*>(name.c_str()), nullptr, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  if (size > sizeof buf) return std::nullopt;
  return decode_units(reinterpret_cast<const char16_t*>(buf), size / 2);
}

std::vector<NetAdapterEntry> list_net_adapters() {
  std::vector<NetAdapterEntry> out;
  RegKey cls(NET_CLASS_KEY);
  if (!cls.ok()) return out;
  for (const auto& sub : reg_enum_subkeys(cls.get())) {
    RegKey k(std::string(NET_CLASS_KEY) + "\\" + sub);
    if (!k.ok()) continue;
    NetAdapterEntry e;
    e.guid = reg_read_string(k.get(), "NetCfgInstanceId").value_or("");
    if (e.guid.empty()) continue;
    e.component = reg_read_string(k.get(), "ComponentId").value_or("");
    e.description = reg_read_string(k.get(), "DriverDesc").value_or("");
    RegKey conn(connection_key_path(e.guid));
    if (conn.ok()) e.name = reg_read_string(conn.get(), "Name").value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> adapter_connection_name(std::string_view guid) {
  if (guid.empty() || guid.find('\\') != std::string_view::npos) return std::nullopt;
  RegKey conn(connection_key_path(guid));
  if (!conn.ok()) return std::nullopt;
  auto name = reg_read_string(conn.get(), "Name");
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> adapter_name_error(std::string_view name) {
  // The connection names Windows lets a user give, and what the registry read takes back.
  constexpr std::size_t MAX_CHARS = 256;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < name.size(); ++chars) {
    auto c = utf8_next(name, at);
    if (!c || is_control_character(*c) || std::u32string_view(U"\\/:*?\"<>|").find(*c) != std::u32string_view::npos)
      return std::string("a connection name holds no control characters and none of \\ / : * ? \" < > |");
  }
  if (chars > MAX_CHARS) return strf("a connection name is at most {} characters", MAX_CHARS);
  return std::nullopt;
}

std::optional<TapAdapter> tap_adapter_to_create(std::string_view) { return std::nullopt; }

}  // namespace tovmira
