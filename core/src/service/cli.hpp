// The command line of the core: the word, the administrator pre-check and the dispatch.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovmira {

// Runs the command named by args[0] (the arguments after the program name) and returns the
// exit code. No word, "help", "--help" or "-h" prints the usage text and returns 0; any other
// unknown word prints "unknown command '{word}'" and the usage text on standard error: 2.
int cli_main(std::span<const std::string> args);

// The usage text, every line ended by a line feed.
std::string usage_text();
// The word's line of the usage text, with its line feed; what `{word} --help` prints after
// "usage:".
std::string command_usage_line(std::string_view word);
// A word without the argument it needs: "usage:" and its line on standard error; gives 2.
int refuse_with_usage_line(std::string_view word);

enum class PreCheck { none, readable_settings, administrator };
PreCheck pre_check_of(std::string_view word);
// The exit code when the pre-check refuses the word (its message already printed), else none.
std::optional<int> run_pre_check(PreCheck check);

}  // namespace tovmira
