// `tovmira doctor`: a self-check of the device in five sections and a summary.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.hpp"

namespace tovmira {

// Lines of a report part and how many of them are problems ("  !!  ").
struct DoctorLines {
  std::string text;
  unsigned problems = 0;
  void ok(std::string_view what);
  void problem(std::string_view what);
  void info(std::string_view what);  // "  --  ", not counted
  void add(const DoctorLines& other);
};

// The daemon part from the reply to "status" (or why there is none); `version_seen` tells
// whether a peers part follows.
struct DaemonPart {
  DoctorLines lines;
  bool version_seen = false;
};
DaemonPart doctor_daemon_part(const std::expected<std::string, std::string>& status_reply);
// The part of a foreground `run` from its run.status (the text it keeps in the data folder),
// given the pid that holds the network; nothing when the text is not that run's.
DoctorLines doctor_run_part(std::string_view run_status, std::string_view holder_pid);
// The peers part from the reply to "peers" (a failed request is said, not counted).
DoctorLines doctor_peers_part(const std::expected<std::string, std::string>& peers_reply);
// The services part: another service whose command names the program (and not its adapter
// driver) is a problem; a place that could not be read is said.
DoctorLines doctor_services_part(const InstalledServices& services);

// Prints the report; returns 1 when it found a problem, else 0.
unsigned run_doctor();

}  // namespace tovmira
