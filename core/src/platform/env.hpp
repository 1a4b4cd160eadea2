// Environment, computer name and the platform's default data folder.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

// The variable's value when set and valid UTF-8; none otherwise.
std::optional<std::string> get_env(std::string_view name);
// Sets or removes a variable of this process (tests and child-process set-up).
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);
// COMPUTERNAME when set (Linux: else gethostname); none when unknown.
std::optional<std::string> computer_name();
// The data folder when TOVMIRA_DIR is not set.
std::filesystem::path default_data_dir();
// "windows/x86_64" or "linux/x86_64".
std::string_view os_arch_word();
// The process's arguments after the program name, as UTF-8 (Windows: the wide command line
// split by the system's rules; elsewhere argv as given).
std::vector<std::string> process_arguments(int argc, char** argv);
// Standard output and error carry UTF-8 bytes as written: no LF to CR LF translation, and a
// Windows console shows them as UTF-8.
void prepare_std_streams();

}  // namespace tovmira
