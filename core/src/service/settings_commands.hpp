// Pieces of the settings and invite commands that the control words and tests share.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "service/commands.hpp"

namespace tovmira {

// Writes the prompt on standard error, reads one line with echo off while standard input is a
// terminal, and returns it without its trailing CR and LF characters; empty on a read error
// or invalid UTF-8. Nothing else is trimmed. `unseen`, when given, tells whether echo was off.
std::string prompt_line(std::string_view prompt, bool* unseen = nullptr);
// Any argument, the command word included, exactly "--start".
bool has_start_flag(CommandArgs args);
// The rest of the first trimmed line longer than 8 characters that begins "password=".
std::optional<std::string> find_password_line(std::string_view text);

// Resolves the code first (a short one may wait for the pairing server), then applies it
// under the settings lock and saves.
std::expected<void, std::string> join_and_save(std::string_view code, std::string_view password);
// On standard error, before a short code is looked up: which server is asked and how long it
// may take. Nothing for other codes.
void say_what_a_short_code_waits_for(std::string_view code);

}  // namespace tovmira
