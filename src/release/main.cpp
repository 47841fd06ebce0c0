// qz-release: release keys, signed releases from a game folder, and the
// checks of what players will see.
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os.h"
#include "platform/utf8.h"
#include "release/build.h"
#include "release/cli.h"
#include "release/host_files.h"
#include "release/key_file.h"
#include "release/patch_sources.h"
#include "release/published_names.h"
#include "release/published_release.h"
#include "release/release_diff.h"
#include "release/secret.h"
#include "release/signing.h"
#include "release/verify.h"

namespace {
namespace fs = std::filesystem;
namespace os = qz::os;
using namespace qz::release;

// Exit codes: 0 for success, 1 when a command ran and failed, 2 when the command line itself was
// wrong, so that scripts can tell the last two apart.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// A macro rather than a constant, because the usage texts below paste it in by joining adjacent
// string literals.
#define PASSPHRASE_NOTE                                                             \
  "  The passphrase of an encrypted key file is the first line of PASSFILE, else\n" \
  "  QZ_RELEASE_KEY_PASSPHRASE, else asked for on the terminal.\n"

// One usage text per command, shown for --help, `help COMMAND` and with
// every usage error of that command.
struct Usage {
  std::string_view command;
  std::string_view text;
};
// The names here must match those in kCommandTable. A command without an entry would get the
// general text with its usage errors, and `help` would call it unknown.
constexpr Usage kUsages[] = {
    {"keygen",
     "usage: qz-release keygen --out FILE [--passphrase-file PASSFILE | --unencrypted]\n"
     "  Makes a new release key: writes the private key to FILE (owner-only, never\n"
     "  over an existing file), encrypted unless --unencrypted, and prints the\n"
     "  public key for the launcher.\n" PASSPHRASE_NOTE},
    {"pubkey",
     "usage: qz-release pubkey --key FILE [--passphrase-file PASSFILE]\n"
     "  Prints the public key of the private key in FILE.\n" PASSPHRASE_NOTE},
    {"build",
     "usage: qz-release build --from DIR --version V --game PATH --key FILE --out OUT\n"
     "                        [--passphrase-file PASSFILE] [--protocol N]\n"
     "                        [--against PREVIOUS] [--exclude PATTERN]... [--verbose]\n"
     "  Copies the game folder DIR into the new directory OUT with a signed\n"
     "  manifest.json. PATH is the game's executable, relative to DIR.\n"
     "  --exclude PATTERN  leave out what matches: '*' and '?' within a name, '**'\n"
     "                     across directories; 'NAME/' matches directories only;\n"
     "                     without a '/' inside, the pattern matches a name at any\n"
     "                     depth (.git/, *.pdb). Case-sensitive: *.pdb does not\n"
     "                     match GAME.PDB. Repeatable; a pattern that matches\n"
     "                     nothing is warned about.\n"
     "  In PATH and PATTERN '\\' is read as '/' (no release file may hold a '\\').\n"
     "  --verbose          list what was left out.\n"
     "  --against PREVIOUS show what players of PREVIOUS will fetch, and keep the\n"
     "                     block index PREVIOUS published for a file it has "
     "already.\n" PASSPHRASE_NOTE},
    {"sign",
     "usage: qz-release sign --key FILE [--passphrase-file PASSFILE] [--replace] MANIFEST\n"
     "  Writes MANIFEST.sig for a manifest made by other means. An existing\n"
     "  MANIFEST.sig that is not this key's signature of MANIFEST is kept and the\n"
     "  command fails, unless --replace is given.\n" PASSPHRASE_NOTE},
    {"verify",
     "usage: qz-release verify --pubkey HEX (--dir OUT | --url URL)\n"
     "  Checks a release as a player's launcher would: the signature, the manifest,\n"
     "  every file's size and digest, and the names Windows cannot hold.\n"},
    {"diff",
     "usage: qz-release diff OLD NEW\n"
     "  Shows what players of OLD fetch to update to NEW, patches counted.\n"},
};

constexpr const char* kUsageText =
    "usage: qz-release COMMAND [OPTIONS]\n"
    "  keygen   make a release key\n"
    "  pubkey   print the public key of a key file\n"
    "  build    make a signed release from a game folder\n"
    "  sign     sign a manifest made by other means\n"
    "  verify   check a release directory or URL as a launcher would\n"
    "  diff     show what players fetch from one release to another\n"
    "  help     show the usage of a command: qz-release help COMMAND\n"
    "PREVIOUS, OLD and NEW are release directories, manifest files or manifest URLs.\n"
    "Options: --help after any command; qz-release --version.\n";

// Falls back to the general text for a name it does not find. main relies on that twice: it passes
// "" when there is no command to speak of, and it takes the general text as the sign of an unknown
// command.
std::string_view usage_of(std::string_view command) {
  for (const Usage& usage : kUsages) {
    if (usage.command == command) return usage.text;
  }
  return kUsageText;
}

// Gives back the exit code, so a command can report and leave in one statement: `return
// error(...)`.
int error(const std::string& line) {
  std::fprintf(stderr, "qz-release: %s\n", line.c_str());
  return kFailed;
}

// One line that says what is wrong, then the usage of the command at hand.
int usage_error(const std::string& line, std::string_view command) {
  std::string_view usage = usage_of(command);
  // A string_view carries its length and need not end in a NUL, hence "%.*s", whose precision
  // argument has to be an int.
  std::fprintf(stderr, "qz-release: %s\n%.*s", line.c_str(), static_cast<int>(usage.size()),
               usage.data());
  return kUsage;
}

// Usage that was asked for is the command's result: it goes to stdout with exit code 0, where
// usage_error writes to stderr and returns 2.
int show_usage(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  return 0;
}

// Prints each problem on its own prefixed line and returns kFailed whatever the count, even for an
// empty list.
int errors(const Problems& lines) {
  for (const auto& line : lines)
    error(line);
  return kFailed;
}

fs::path path_arg(const std::string& text) {
  // A command-line argument ends at its first NUL, so the conversion, which
  // refuses only texts holding one, always gives a path here.
  return os::path_from_utf8(text).value_or(fs::path());
}

// The file is set only when the option was given, so that "no file named" stays distinct from a
// file with an empty name.
PassphraseSource passphrase_source(const CommandLine& line) {
  PassphraseSource source;
  if (line.has("passphrase-file")) source.file = path_arg(line.option("passphrase-file"));
  return source;
}

// The steps run in a fixed order: settle the passphrase, make the seed, store it, and print the
// public key last. A public key on stdout therefore means that its private key has been written;
// any earlier failure prints only to stderr.
int keygen(const CommandLine& line) {
  const fs::path out = path_arg(line.option("out"));
  // A key is written unencrypted only when that is asked for, never because
  // a passphrase is missing.
  std::optional<Passphrase> passphrase;
  if (line.has_flag("unencrypted")) {
    // The two options contradict each other. Refusing the pair, rather than letting one win, keeps
    // a key from being stored unencrypted when a passphrase file was named.
    if (line.has("passphrase-file")) {
      return usage_error("keygen takes --unencrypted or --passphrase-file, not both", "keygen");
    }
  } else {
    auto given = passphrase_for_new_key(passphrase_source(line), os::path_to_display(out));
    if (!given) return errors(given.error());
    passphrase = std::move(*given);
  }
  SecretSeed seed = new_seed();
  // A null passphrase tells write_new_key_file to write the key unencrypted. It is null here only
  // after --unencrypted, since the other branch either sets the passphrase or returns.
  auto written = write_new_key_file(out, seed, passphrase ? &*passphrase : nullptr);
  if (!written) return errors(written.error());
  std::printf("%s\n", public_key_text(seed).c_str());
  return 0;
}

// Reads the private key, asking for a passphrase if the file is encrypted, and derives the public
// text from the seed. Only that text goes to stdout, so the output can be captured as it is.
int pubkey(const CommandLine& line) {
  auto seed = read_key_file(path_arg(line.option("key")), passphrase_source(line));
  if (!seed) return errors(seed.error());
  std::printf("%s\n", public_key_text(*seed).c_str());
  return 0;
}

// Translates the command line into BuildOptions and leaves the work to build_release; what follows
// that call only reports. --protocol is the one option whose text is checked here, before any file
// is touched.
int build(const CommandLine& line) {
  BuildOptions options;
  options.from = path_arg(line.option("from"));
  options.version = line.option("version");
  options.game = line.option("game");
  options.key = path_arg(line.option("key"));
  options.passphrase = passphrase_source(line);
  options.out = path_arg(line.option("out"));
  if (line.has("protocol")) {
    const std::string& text = line.option("protocol");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), options.protocol);
    // from_chars stops at the first character that does not fit, so success alone is not enough:
    // "12x" yields 12 with `end` at the 'x' and is refused because text is left over. An empty
    // text or a number too large for the field sets `ec`.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return usage_error("--protocol must be a whole number from 0 to 4294967295", "build");
    }
  }
  // Kept as text, not turned into a path, because PREVIOUS may also be a URL.
  if (line.has("against")) options.against = line.option("against");
  options.excludes = line.list("exclude");
  // Progress is tied to stderr being a terminal, so a redirected log does not get it.
  options.show_progress = qz::release::host::stderr_is_terminal();

  auto built = build_release(options);
  if (!built) return errors(built.error());
  if (line.has_flag("verbose")) {
    for (const std::string& path : built->left_out)
      std::printf("left out %s\n", path.c_str());
  }
  std::printf("release %s: %zu files, %llu bytes, in %s\n", built->manifest.version.c_str(),
              built->manifest.files.size(), static_cast<unsigned long long>(built->bytes),
              os::path_to_display(options.out).c_str());
  std::printf("signed with public key %s\n", built->public_key.c_str());
  if (built->diff_report) std::printf("%s", built->diff_report->c_str());
  return 0;
}

// Signs the manifest's bytes without parsing them. Everything that can refuse comes before the one
// write: the key, the manifest, its length, then a signature already in place. A refused command
// thus leaves the directory as it was.
int sign(const CommandLine& line) {
  auto seed = read_key_file(path_arg(line.option("key")), passphrase_source(line));
  if (!seed) return errors(seed.error());
  fs::path manifest = path_arg(line.operands[0]);
  auto body = read_release_file(manifest);
  if (!body) return errors(body.error());
  // A signature over a manifest too long for the launcher would be of no use to players, so it is
  // refused before signing.
  if (body->over_cap) {
    return error(os::path_to_display(manifest) + " is longer than the " +
                 std::to_string(qz::kManifestByteCap) + " bytes a launcher reads");
  }
  const std::string* bytes = &body->bytes;
  fs::path signature = manifest;
  // += extends the file name itself, giving manifest.json.sig beside manifest.json; /= would make
  // the suffix a name inside a directory called manifest.json.
  signature += qz::kSignatureSuffix;
  // Signed as they are: the launcher verifies the bytes exactly as served.
  const std::string text = signature_file_text(*bytes, *seed);
  // A signature already there may be another key's (the wrong key file, or
  // a release the other key signed); replacing it is asked for by name.
  // Ed25519 signs deterministically, so signing the same bytes again with
  // the same key finds its own signature and changes nothing.
  std::error_code status_error;
  // Only a definite not_found skips the comparison. symlink_status looks at a link itself, so even
  // a dangling link counts as something in place, and a status that cannot be read also leads to
  // the check below.
  if (!line.has_flag("replace") &&
      fs::symlink_status(signature, status_error).type() != fs::file_type::not_found) {
    auto existing = read_release_file(signature);
    // A file that cannot be read is treated like a foreign signature: without proof that it holds
    // this very text, it is kept.
    if (!existing || existing->bytes != text) {
      return error(os::path_to_display(signature) +
                   " already exists and is not this key's signature of these bytes; give "
                   "--replace to replace it");
    }
  }
  auto written = os::write_file(signature, text);
  if (!written) {
    return error("cannot write " + os::path_to_display(signature) + ": " + written.error().text);
  }
  std::printf("signed %s with public key %s\n", os::path_to_display(manifest).c_str(),
              public_key_text(*seed).c_str());
  return 0;
}

// An Ed25519 public key is 32 bytes, hence 64 digits. Either letter case passes, and blanks or a
// 0x prefix do not.
bool is_key_text(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Checks the arguments first, with exit code 2 for misuse, then hands a single location to
// verify_release. A release with problems, or a directory that is not there, gives exit code 1.
int verify(const CommandLine& line) {
  if (!line.has("dir") && !line.has("url"))
    return usage_error("verify needs --dir or --url", "verify");
  if (line.has("dir") && line.has("url")) {
    return usage_error("verify takes --dir or --url, not both", "verify");
  }
  const std::string& key = line.option("pubkey");
  if (!is_key_text(key)) return usage_error("--pubkey must be 64 hexadecimal digits", "verify");
  std::string location = line.has("dir") ? line.option("dir") : line.option("url");
  // verify_release receives only the location, not which option it came from, so a local path
  // given to --url has to be caught here.
  if (line.has("url") && !is_url(location)) {
    return usage_error("--url must be an http or https URL", "verify");
  }
  std::error_code not_a_directory;
  // The overload with an error code does not throw; a missing path and one that cannot be examined
  // both come back false and get the same message.
  if (line.has("dir") && !fs::is_directory(path_arg(location), not_a_directory)) {
    return error(location + " is not a directory");
  }
  VerifyReport report = verify_release(location, key);
  if (!report.problems.empty()) {
    // The code errors() returns is dropped because the summary line returns the same one. Two
    // problems print three lines: one for each, then "2 problems: ...".
    errors(report.problems);
    return error(std::to_string(report.problems.size()) +
                 (report.problems.size() == 1 ? " problem" : " problems") +
                 ": a launcher with this key would not install this release");
  }
  // Reached only with an empty problem list; dereferencing the version relies on verify_release
  // having set it in that case.
  std::printf(
      "release %s: %zu files, %llu bytes, signed with the release key; every file matches\n",
      report.version->c_str(), report.files, static_cast<unsigned long long>(report.bytes));
  return 0;
}

// OLD is operand 0 and NEW operand 1, and swapping them would describe the opposite update. Both
// manifests and the patch sources share one HTTP agent, declared first so that it outlives
// `sources`, which is built with it.
int diff(const CommandLine& line) {
  qz::HttpAgent agent = qz::new_http_agent();
  auto old_release = read_published_manifest(line.operands[0], agent);
  if (!old_release) return errors(old_release.error());
  auto new_release = read_published_manifest(line.operands[1], agent);
  if (!new_release) return errors(new_release.error());
  ReleaseDiff diff = diff_releases(*old_release, *new_release);
  PublishedPatchSources sources(line.operands[0], line.operands[1], agent);
  // Patches are counted before anything is printed, so a failure here ends the command with no
  // half-finished report on stdout.
  if (auto counted = count_patches(diff, sources); !counted) return errors(counted.error());
  std::printf("%s", describe_diff(*old_release, *new_release, diff).c_str());
  return 0;
}

// Keeps what the parser accepts next to the function that runs it, so one table row serves both
// parsing and dispatch.
struct Command {
  CommandSyntax syntax;
  int (*run)(const CommandLine& line);
};

// The commands read their arguments on the strength of these rows: sign uses operands[0] because
// its row says 1, and diff uses operands[0] and operands[1] because its row says 2. Lowering a
// count, or renaming an option here alone, would break the matching function. The text in kUsages
// is separate and has to be changed along with the row.
const std::vector<Command> kCommandTable = {
    {{"keygen", {"out"}, {"passphrase-file"}, 0, {"unencrypted"}}, keygen},
    {{"pubkey", {"key"}, {"passphrase-file"}, 0}, pubkey},
    {{"build",
      {"from", "version", "game", "key", "out"},
      {"protocol", "against", "passphrase-file"},
      0,
      {"verbose"},
      {"exclude"}},
     build},
    {{"sign", {"key"}, {"passphrase-file"}, 1, {"replace"}}, sign},
    {{"verify", {"pubkey"}, {"dir", "url"}, 0}, verify},
    {{"diff", {}, {}, 2}, diff},
};

// The syntax part of each row, in the form the parser takes. It must stay below kCommandTable:
// objects in one source file are initialized in the order of their definitions, and higher up this
// would read the table before it exists.
const std::vector<CommandSyntax> kCommands = [] {
  std::vector<CommandSyntax> syntax;
  for (const Command& command : kCommandTable)
    syntax.push_back(command.syntax);
  return syntax;
}();

}  // namespace

// Words that stand in place of a command (--help, -h, --version, help) are dealt with before the
// parser, which knows only the rows of the table. Here args[0] is already the command, not the
// program's name.
int main(int argc, char** argv) {
  std::vector<std::string> args = qz::release::host::arguments(argc, argv);
  if (args.empty()) return usage_error("no command given", "");
  if (args[0] == "--help" || args[0] == "-h") return show_usage(kUsageText);
  if (args[0] == "--version") {
    std::printf("qz-release %s\n", QZ_RELEASE_TOOL_VERSION);
    return 0;
  }
  if (args[0] == "help") {
    if (args.size() == 1) return show_usage(kUsageText);
    if (args.size() > 2) return usage_error("help takes one command", "");
    // Compares the characters, not the addresses: a name without its own entry in kUsages yields
    // the general text, and that is how an unknown command is recognized.
    if (usage_of(args[1]) == kUsageText) return usage_error("unknown command " + args[1], "");
    return show_usage(usage_of(args[1]));
  }
  auto line = parse_command_line(args, kCommands);
  // The parse error names the command it arose in, so the usage shown is that command's own where
  // it has one.
  if (!line) return usage_error(line.error().line, line.error().command);
  // Help is answered before dispatch, so a command line that asks for it never starts the
  // command's work.
  if (line->help) return show_usage(usage_of(line->command));
  // Each command is found by name and runs alone: no command can fall
  // through to another.
  for (const Command& command : kCommandTable) {
    if (line->command == command.syntax.name) return command.run(*line);
  }
  // kCommands is copied from the same table, so a name the parser accepted from it has been found
  // above; this return covers any other name with a usage error.
  return usage_error("unknown command " + line->command, "");
}
