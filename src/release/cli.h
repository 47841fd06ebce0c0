// The command line of qz-release: a command, then its options as
// "--name value" or "--name=value", and its operands.
#pragma once

#include <algorithm>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::release {

struct CommandLine {
  std::string command;
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> operands;
  // Options without a value ("--unencrypted") that were given.
  std::vector<std::string> flags;

  bool has(std::string_view name) const { return options.contains(name); }
  bool has_flag(std::string_view name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
  }
  const std::string& option(std::string_view name) const { return options.find(name)->second; }
};

struct CommandSyntax {
  std::string_view name;
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
  std::size_t operands = 0;
  // Options that take no value.
  std::vector<std::string_view> flags = {};
};

// Parses `args` (after the program name) for one of `commands`. An unknown
// command or option, an option without its value or given twice, a missing
// required option and the wrong number of operands are errors, one line.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(
    std::span<const std::string> args, std::span<const CommandSyntax> commands);

}  // namespace qz::release
