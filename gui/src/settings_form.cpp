#include "settings_form.hpp"

#include <algorithm>

#include "foundations/config.hpp"
#include "foundations/datadir.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"
#include "join_code.hpp"

namespace tovmira {

std::map<std::string, std::string> parse_getcfg_reply(std::string_view reply) {
  std::map<std::string, std::string> out;
  while (!reply.empty()) {
    const std::size_t lf = reply.find('\n');
    std::string_view line = reply.substr(0, lf);
    reply = lf == std::string_view::npos ? std::string_view() : reply.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

std::vector<FormValue> settings_values_from(const std::map<std::string, std::string>& reply) {
  std::vector<FormValue> out;
  for (const auto& spec : SETTINGS_FIELDS) {
    if (spec.kind == FieldKind::Note) continue;
    FormValue v;
    v.spec = &spec;
    auto it = reply.find(std::string(spec.key));
    const std::string value = it == reply.end() ? std::string() : it->second;
    if (spec.kind == FieldKind::Check)
      v.ticked = parse_bool(value);
    else
      v.text = value;
    out.push_back(std::move(v));
  }
  return out;
}

CollectedSettings collect_settings_values(const std::vector<FormValue>& values) {
  CollectedSettings out;
  for (const auto& v : values) {
    if (v.spec->key != "name") continue;
    std::string cleaned = clean_device_name(v.text);
    if (cleaned != v.text) {
      out.note = cleaned.empty() ? std::string("The device name had no usable characters: this computer's name is used "
                                               "instead.")
                                 : strf("The device name was saved as “{}”.", cleaned);
      out.name_field = std::move(cleaned);
    }
  }
  Config form;  // what the form would save: `ip` is judged against its subnet
  for (const auto& v : values) {
    std::string value;
    if (v.spec->kind == FieldKind::Check)
      value = v.ticked ? "true" : "false";
    else if (v.spec->key == "name" && out.name_field)
      value = *out.name_field;
    else
      value = v.text;
    form[std::string(v.spec->key)] = value;
  }
  for (const auto& v : values) {
    const std::string& value = form[std::string(v.spec->key)];
    if (out.refusal.empty()) out.refusal = line_break_refusal(v.spec->label, value);
    // Checked as the core checks every change, so a save the core would refuse is refused at
    // once; an empty one is left to the daemon as before.
    if (out.refusal.empty() && !value.empty())
      if (auto e = check_setting(v.spec->key, value, form)) out.refusal = *e;
    out.text += strf("{}={}\n", v.spec->key, value);
  }
  if (!out.refusal.empty()) out.text.clear();
  return out;
}

std::string missing_settings_in_tray_words(std::string_view error) {
  std::string_view rest = error;
  const bool many = rest.starts_with("missing settings ");
  if (!many && !rest.starts_with("missing setting ")) return std::string(error);
  rest.remove_prefix(many ? 17 : 16);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::string(error);
  const std::string_view list = rest.substr(0, colon);
  bool secret = false;
  std::vector<std::string> rows;
  for (std::string_view key : split(list, ',')) {
    key = trim_unicode(key);
    if (key == "secret") {
      secret = true;
      continue;
    }
    const auto it = std::find_if(SETTINGS_FIELDS.begin(), SETTINGS_FIELDS.end(),
                                 [&](const SettingsFieldSpec& f) { return f.key == key; });
    if (it == SETTINGS_FIELDS.end()) return std::string(error);
    rows.push_back(strf("\"{}\"", it->label));
  }
  std::string steps;
  if (secret) steps = "press Random beside \"Secret\" (or paste your network's secret)";
  if (!rows.empty()) {
    std::string named;
    for (std::size_t i = 0; i < rows.size(); ++i)
      named += (i == 0 ? "" : i + 1 == rows.size() ? " and " : ", ") + rows[i];
    steps += (steps.empty() ? "fill in " : ", fill in ") + named;
  }
  return strf("missing setting{} {}: open Settings… from the tray menu, {} and press Save; or use "
              "Join a network… with an invite code",
              many ? "s" : "", list, steps);
}

int settings_window_height(int work_area_height) {
  if (work_area_height <= 0) return 926;
  return std::clamp(work_area_height, 380, 986) - 60;
}

const std::string_view PORT_MAPPING_WARNING =
    "Open a port on your router (NAT-PMP / PCP)\n\n"
    "This asks your router to forward this device's UDP port from the internet to this computer. On networks where "
    "direct connections fail (strict or symmetric NAT), other devices can then reach this one directly instead of "
    "through the relay, which usually lowers latency a lot.\n\n"
    "Risks: enable it only if you understand and accept them.\n\n"
    "• The port becomes reachable from the whole internet, not only from your peers. Packets without your network's "
    "secret are dropped, but the code that checks them is then exposed to anyone who sends to it.\n\n"
    "• Anyone scanning your address can see that something answers on that port.\n\n"
    "• Some routers handle port mapping badly (mappings left behind, crashes, conflicts with other devices). The "
    "mapping lasts 10 minutes, is renewed while connected and removed when you disconnect; after a crash it expires "
    "by itself.\n\n"
    "• Do not enable it on work, school or public networks without permission.\n\n"
    "• It only affects this device and is never included in invite codes. It only helps if your router supports "
    "NAT-PMP or PCP and is not behind another NAT (CGNAT); the log tells you what happened.\n\n"
    "Do you want to enable it on your own responsibility?";

}  // namespace tovmira
