#include "release/cli.h"

#include <algorithm>

namespace qz::release {

std::expected<CommandLine, std::string> parse_command_line(
    std::span<const std::string> args, std::span<const CommandSyntax> commands) {
  if (args.empty()) return std::unexpected("no command given");
  auto syntax = std::find_if(commands.begin(), commands.end(),
                             [&](const CommandSyntax& c) { return c.name == args[0]; });
  if (syntax == commands.end()) return std::unexpected("unknown command " + args[0]);

  auto known = [&](std::string_view name) {
    return std::find(syntax->required.begin(), syntax->required.end(), name) !=
               syntax->required.end() ||
           std::find(syntax->optional.begin(), syntax->optional.end(), name) !=
               syntax->optional.end();
  };

  CommandLine line;
  line.command = args[0];
  bool options_end = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end || !arg.starts_with("--")) {
      line.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::string name = arg.substr(2);
    if (std::find(syntax->flags.begin(), syntax->flags.end(), name) != syntax->flags.end()) {
      if (line.has_flag(name)) return std::unexpected("--" + name + " given twice");
      line.flags.push_back(name);
      continue;
    }
    std::string value;
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected("--" + name + " needs a value");
    }
    if (!known(name)) return std::unexpected(line.command + " has no option --" + name);
    if (!line.options.emplace(name, value).second) {
      return std::unexpected("--" + name + " given twice");
    }
  }
  for (std::string_view name : syntax->required) {
    if (!line.has(name)) return std::unexpected(line.command + " needs --" + std::string(name));
  }
  if (line.operands.size() != syntax->operands) {
    return std::unexpected(line.command + " takes " + std::to_string(syntax->operands) +
                           (syntax->operands == 1 ? " operand" : " operands") + ", got " +
                           std::to_string(line.operands.size()));
  }
  return line;
}

}  // namespace qz::release
