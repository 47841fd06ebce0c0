/*
 * Checks an argument list against the CommandSyntax entry named by its first argument and sorts it
 * into a CommandLine. One pass looks only for a help request; a second files each argument under
 * flags, options, lists or operands and returns at the first error. Required options and the
 * operand count are judged last, once everything is read.
 */
#include "release/cli.h"

#include <algorithm>
#include <optional>

namespace qz::release {

namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string> args,
                                                          std::span<const CommandSyntax> commands) {
  if (args.empty()) return std::unexpected(UsageError{"no command given", ""});
  auto syntax = std::find_if(commands.begin(), commands.end(),
                             [&](const CommandSyntax& c) { return c.name == args[0]; });
  if (syntax == commands.end())
    return std::unexpected(UsageError{"unknown command " + args[0], ""});

  CommandLine line;
  line.command = args[0];
  auto fail = [&](std::string text) {
    return std::unexpected(UsageError{std::move(text), line.command});
  };
  // Help first: "build --help" is a question, not an option short of a value.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    // The whole argument must match, so "--from -h" asks for help while "--from=-h" passes a
    // value.
    if (args[i] == "--help" || args[i] == "-h") {
      line.help = true;
      return line;
    }
  }

  bool options_end = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A single dash does not make an option: "-x" lands among the operands and counts towards
    // their number.
    if (options_end || !arg.starts_with("--")) {
      line.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Only the first '=' splits: "--against=a=b" gives the value "a=b", and "--from=" gives an
    // empty value that still counts as given.
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (listed(syntax->flags, name)) {
      if (value) return fail("--" + name + " takes no value");
      if (!line.flags.insert(name).second) return fail("--" + name + " given twice");
      continue;
    }
    bool repeatable = listed(syntax->repeatable, name);
    if (!repeatable && !listed(syntax->required, name) && !listed(syntax->optional, name)) {
      return fail(line.command + " has no option --" + name);
    }
    if (!value) {
      // The next argument is this option's value unless it is an option
      // itself: "--from --version 1.0" lacks a folder, not a version.
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
        return fail("--" + name + " needs a value");
      }
      // Advancing i here keeps the loop from reading the value again as an operand.
      value = args[++i];
    }
    if (repeatable) {
      line.lists[name].push_back(std::move(*value));
    } else if (!line.options.emplace(name, std::move(*value)).second) {
      return fail("--" + name + " given twice");
    }
  }
  // has() looks in options alone, so a required name must not also be listed as a flag or
  // repeatable. Passing this check is what lets callers use option(), which dereferences its
  // lookup unchecked, on required names.
  for (std::string_view name : syntax->required) {
    if (!line.has(name)) return fail(line.command + " needs --" + std::string(name));
  }
  if (line.operands.size() != syntax->operands) {
    return fail(line.command + " takes " + std::to_string(syntax->operands) +
                (syntax->operands == 1 ? " operand" : " operands") + ", got " +
                std::to_string(line.operands.size()));
  }
  return line;
}

}  // namespace qz::release
