#pragma once
// This process as the framework hands it over: its executable, arguments and folder, as
// UTF-8 text read from the wide forms Windows keeps.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmar::shell::windows {

// The path of the running executable.
std::expected<std::filesystem::path, std::string> executable_path();

// The command line split as the C runtime splits it, the executable's path first.
std::vector<std::string> process_arguments();

// The working folder; empty when it cannot be read.
std::string current_folder();

// The command line that the C runtime splits back into exactly `args`.
std::wstring command_line(const std::vector<std::string>& args);

}  // namespace velmar::shell::windows
