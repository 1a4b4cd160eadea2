// One function per command word of the command line. Each takes the arguments after the
// word and returns the process exit code. A command lives in its own file.
#pragma once
#include <span>
#include <string>

namespace tovmira {

using CommandArgs = std::span<const std::string>;

int cmd_run(CommandArgs args);
int cmd_daemon(CommandArgs args);
int cmd_service(CommandArgs args);
int cmd_set(CommandArgs args);
int cmd_show(CommandArgs args);
int cmd_invite(CommandArgs args);
int cmd_join(CommandArgs args);
int cmd_gen_secret(CommandArgs args);
int cmd_nat_check(CommandArgs args);
int cmd_tap_check(CommandArgs args);
int cmd_doctor(CommandArgs args);
int cmd_boot(CommandArgs args);
int cmd_config_export(CommandArgs args);
int cmd_config_import(CommandArgs args);
int cmd_revert(CommandArgs args);
int cmd_service_install(CommandArgs args);
int cmd_service_uninstall(CommandArgs args);
int cmd_version(CommandArgs args);

// A fresh network secret: 24 url-safe base64 characters from 18 random bytes.
std::string make_secret();

// Results on standard output, diagnostics on standard error; each call writes its text as
// given (callers add the line feed).
void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace tovmira
