#include "foundations/identity.hpp"

#include "foundations/text.hpp"

namespace tovmira {

IniMap parse_ini(std::string_view text) {
  IniMap map;
  std::string section;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = trim_unicode(line.substr(1, line.size() - 2));
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim_unicode(line.substr(0, eq)));
    std::string value(trim_unicode(line.substr(eq + 1)));
    if (!section.empty()) key = section + "." + key;
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

namespace {
const IniMap& identity() {
  // Built on first use; the language guarantees one build and waits for it.
  static const IniMap map = parse_ini(IDENTITY_INI_text());
  return map;
}
}  // namespace

void init_identity() { (void)identity(); }

std::string_view identity_get(std::string_view key) {
  const IniMap& map = identity();
  auto it = map.find(std::string(key));
  if (it == map.end()) return {};
  return it->second;
}

std::string_view app_name() { return identity_get("app.name"); }
std::string_view app_version() { return identity_get("app.version"); }

uint16_t ipc_port() { return parse_port(identity_get("app.ipc_port")).value_or(47820); }

}  // namespace tovmira
