// The command line of the core: the word, the administrator pre-check and the dispatch.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovmira {

// Runs the command named by args[0] (the arguments after the program name) and returns the
// exit code. A missing or unknown word prints the usage text and returns 0.
int cli_main(std::span<const std::string> args);

// The usage text, every line ended by a line feed.
std::string usage_text();
// The word's line of the usage text (one of its own for `service` and `tap-check`), with its
// line feed; what `{word} --help` prints after "usage:".
std::string command_usage_line(std::string_view word);

enum class PreCheck { none, readable_settings, administrator };
PreCheck pre_check_of(std::string_view word);
// The exit code when the pre-check refuses the word (its message already printed), else none.
std::optional<int> run_pre_check(PreCheck check);

}  // namespace tovmira
