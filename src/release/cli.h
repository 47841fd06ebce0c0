// The command line of qz-release: a command, then its options as
// "--name value" or "--name=value", its flags as "--name", and its operands.
#pragma once

#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::release {

struct CommandLine {
  std::string command;
  std::map<std::string, std::string, std::less<>> options;
  // The values of repeatable options, in the order given.
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::set<std::string, std::less<>> flags;
  std::vector<std::string> operands;
  // --help or -h was given: nothing else was checked.
  bool help = false;

  bool has(std::string_view name) const { return options.contains(name); }
  const std::string& option(std::string_view name) const { return options.find(name)->second; }
  bool has_flag(std::string_view name) const { return flags.contains(name); }
  std::vector<std::string> list(std::string_view name) const {
    auto found = lists.find(name);
    return found == lists.end() ? std::vector<std::string>{} : found->second;
  }
};

struct CommandSyntax {
  std::string_view name;
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
  std::size_t operands = 0;
  // Options that take no value ("--unencrypted").
  std::vector<std::string_view> flags = {};
  // Options that may be given again and again, each with a value.
  std::vector<std::string_view> repeatable = {};
};

// A usage error: its one line, and the command whose usage goes with it
// (empty when the command itself is unknown).
struct UsageError {
  std::string line;
  std::string command;
};

// Parses `args` (after the program name) for one of `commands`. An unknown
// command or option, an option without its value (the next argument is no
// value when it starts with "--"; "--name=--x" passes one) or given twice,
// a missing required option and the wrong number of operands are errors.
// --help or -h anywhere before "--" asks for the command's usage instead.
[[nodiscard]] std::expected<CommandLine, UsageError> parse_command_line(
    std::span<const std::string> args, std::span<const CommandSyntax> commands);

}  // namespace qz::release
