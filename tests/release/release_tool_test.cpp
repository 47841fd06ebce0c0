// qz-release as a program: keys (its own and openssl's), builds and their
// refusals, and verification of a release directory. The round trip with the
// real launcher and a web server is release_roundtrip.sh. The same tests run
// qz-release.exe under Wine, all but what needs a POSIX system (the openssl
// and sh programs, mode bits, FIFOs, terminals, links and names Windows
// cannot hold).
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release/host_files.h"
#include "support/http_server.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "update/digest.h"
#include "update/manifest.h"
#include "update/release_format.h"
#include "update/signature.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

const fs::path kTool = QZ_RELEASE_TOOL;
constexpr const char* kPassphraseVariable = "QZ_RELEASE_KEY_PASSPHRASE";

std::string test_public_key() {
  std::string text = test::read_file(fs::path(QZ_TEST_FIXTURES) / "keys/test_release.pub");
  return text.substr(0, 64);
}

test::RunResult tool(std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  test::RunOptions options;
  options.args = std::move(args);
  // Unless a test sets it, the passphrase variable of the caller is not seen.
  options.env = {{kPassphraseVariable, std::nullopt}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  return test::run_program(kTool, options);
}

#ifndef _WIN32
test::RunResult shell(const std::string& command) {
  test::RunOptions options;
  options.args = {"-c", command};
  return test::run_program("/bin/sh", options);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}
#endif

// The text of a system error is the system's own (Wine's on Windows, which
// differs from Windows' too): there, only its code is compared.
std::string system_texts_as_codes(const std::string& text) {
#ifdef _WIN32
  static const std::regex kSystemText(R"(: [^:\n]*(\(os error [0-9]+\)))");
  return std::regex_replace(text, kSystemText, ": $1");
#else
  return text;
#endif
}

// A fixture key as the owner-only file the tool insists on.
fs::path test_key(const test::TempDir& dir, const std::string& fixture = "test_release.pem") {
  fs::path key = dir / fixture;
  fs::copy_file(fs::path(QZ_TEST_FIXTURES) / "keys" / fixture, key);
  test::make_owner_only(key);
  return key;
}

// A small game folder.
fs::path game_folder(const test::TempDir& dir) {
  fs::path game = dir / "game";
  test::write_file(game / "bin/game.exe", "#!/bin/sh\nexit 0\n", true);
  test::write_file(game / "data/level 1.map", "level one\n");
  // A char8_t text, which the path takes as UTF-8 on every system.
  test::write_file(game / u8"data/Ünïcode.txt", "names are UTF-8\n");
  test::write_file(game / "readme.txt", "hello\n");
  return game;
}

std::vector<std::string> build_args(const fs::path& from, const fs::path& key, const fs::path& out,
                                    std::string version = "1.0") {
  return {"build",        "--from", from.string(), "--version", version,     "--game",
          "bin/game.exe", "--key",  key.string(),  "--out",     out.string()};
}

#ifndef _WIN32
std::string all_output(const test::RunResult& result) {
  return result.out + result.err;
}
#endif

// ---- keys -----------------------------------------------------------------

TEST(ReleaseKeys, KeygenWritesAnOwnerOnlyKeyThatOpensslReadsAndNeverOverwrites) {
  test::TempDir dir;
  fs::path key = dir / "release.pem";
  auto made = tool({"keygen", "--out", key.string(), "--unencrypted"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(made.out.size(), 65u) << made.out;
  EXPECT_EQ(made.out.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(tool({"pubkey", "--key", key.string()}).out, made.out);
#ifndef _WIN32
  EXPECT_EQ(mode_of(key), 0600u);

  // The standard tools read it, and agree on the public key.
  auto raw = shell("openssl pkey -in '" + key.string() +
                   "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(raw.out + "\n", made.out);

  // The secret half appears in no output.
  auto secret = shell("openssl pkey -in '" + key.string() +
                      "' -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
  ASSERT_EQ(secret.out.size(), 64u);
  EXPECT_EQ(all_output(made).find(secret.out), std::string::npos);
#endif

  std::string before = test::read_file(key);
  auto again = tool({"keygen", "--out", key.string(), "--unencrypted"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "qz-release: " + key.string() + " already exists; a key file is never overwritten\n");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(test::read_file(key), before);
}

#ifndef _WIN32
TEST(ReleaseKeys, AnOpensslKeySignsReleasesThatVerifyUnderItsPublicKey) {
  test::TempDir dir;
  fs::path key = dir / "openssl.pem";
  ASSERT_EQ(shell("umask 077 && openssl genpkey -algorithm ed25519 -out '" + key.string() + "'")
                .exit_code,
            0);
  auto pubkey = tool({"pubkey", "--key", key.string()});
  ASSERT_EQ(pubkey.exit_code, 0) << pubkey.err;
  std::string public_key = pubkey.out.substr(0, 64);

  fs::path out = dir / "out";
  auto built = tool(build_args(game_folder(dir), key, out));
  ASSERT_EQ(built.exit_code, 0) << built.err;
  // The launcher's own verification over the bytes as published.
  EXPECT_TRUE(verify_manifest_signature(test::read_file(out / "manifest.json"),
                                        test::read_file(out / "manifest.json.sig"), public_key));
  EXPECT_EQ(tool({"verify", "--pubkey", public_key, "--dir", out.string()}).exit_code, 0);
  EXPECT_EQ(tool({"verify", "--pubkey", test_public_key(), "--dir", out.string()}).exit_code, 1);

  // sign: the same signature text for a manifest made by other means.
  fs::path copy = dir / "copy.json";
  fs::copy_file(out / "manifest.json", copy);
  ASSERT_EQ(tool({"sign", "--key", key.string(), copy.string()}).exit_code, 0);
  EXPECT_EQ(test::read_file(dir / "copy.json.sig"), test::read_file(out / "manifest.json.sig"));
}

// The public key of an encrypted key file, as openssl reads it.
std::string openssl_public_key(const fs::path& key, const std::string& pass) {
  return shell("openssl pkey -in '" + key.string() + "' -passin " + pass +
               " -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'")
      .out;
}
#endif

TEST(ReleaseKeys, AnEncryptedKeyTakesItsPassphraseFromAFileTheEnvironmentOrTheTerminal) {
  test::TempDir dir;
  // The older form: PBKDF2 with 2,048 iterations, as openssl genpkey writes
  // it; still read.
  fs::path key = test_key(dir, "test_release_pbkdf2.pem");
  const std::string expected = test_public_key() + "\n";
  test::write_file(dir / "right", "s3cret\n");
  test::write_file(dir / "right-crlf", "s3cret\r\nnot this line\n");
  test::write_file(dir / "wrong", "nope\n");
  test::write_file(dir / "empty", "\nsecond line\n");
  // Owner-only, as passphrase files should be: others' access is warned about.
  for (const char* name : {"right", "right-crlf", "wrong", "empty"})
    test::make_owner_only(dir / name);
  const std::string k = key.string();
  const std::string d = dir.path().string();

  struct Case {
    std::string name;
    std::vector<std::string> extra_args;
    std::optional<std::string> variable;
    std::string err;  // "" for success
  };
  const std::vector<Case> cases = {
      {"no passphrase at all",
       {},
       std::nullopt,
       "key file " + k +
           " is encrypted: give --passphrase-file FILE, set QZ_RELEASE_KEY_PASSPHRASE, or run on "
           "a terminal"},
      {"the variable", {}, "s3cret", ""},
      {"a wrong variable",
       {},
       "nope",
       "cannot decrypt key file " + k +
           ": wrong passphrase from QZ_RELEASE_KEY_PASSPHRASE, or a damaged file"},
      {"an empty variable",
       {},
       "",
       "the passphrase from QZ_RELEASE_KEY_PASSPHRASE is empty; an encrypted key needs one"},
      {"a file", {"--passphrase-file", d + "/right"}, std::nullopt, ""},
      {"the first line of a file with CRLF",
       {"--passphrase-file", d + "/right-crlf"},
       std::nullopt,
       ""},
      {"a file before the variable", {"--passphrase-file", d + "/right"}, "nope", ""},
      {"a wrong file",
       {"--passphrase-file", d + "/wrong"},
       "s3cret",
       "cannot decrypt key file " + k + ": wrong passphrase from --passphrase-file " + d +
           "/wrong, or a damaged file"},
      {"a file whose first line is empty",
       {"--passphrase-file", d + "/empty"},
       std::nullopt,
       "the passphrase from --passphrase-file " + d +
           "/empty is empty; an encrypted key needs one"},
      {"a missing file",
       {"--passphrase-file", d + "/missing"},
       std::nullopt,
       system_texts_as_codes("cannot read passphrase file " + d +
                             "/missing: No such file or directory (os error 2)")},
      {"a directory",
       {"--passphrase-file", d},
       std::nullopt,
       "passphrase file " + d + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"pubkey", "--key", k};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto result = tool(args, {{kPassphraseVariable, c.variable}});
    if (c.err.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.out, expected);
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(system_texts_as_codes(result.err), "qz-release: " + c.err + "\n");
      EXPECT_EQ(result.out, "");
    }
  }

#ifndef _WIN32
  // A FIFO as the passphrase file is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = tool({"pubkey", "--key", k, "--passphrase-file", d + "/fifo"});
  EXPECT_EQ(fifo.err, "qz-release: passphrase file " + d + "/fifo is not a regular file\n");
#endif

  // The build takes the passphrase the same way.
  auto built = tool([&] {
    auto args = build_args(game_folder(dir), key, dir / "out");
    args.insert(args.end(), {"--passphrase-file", d + "/right"});
    return args;
  }());
  EXPECT_EQ(built.exit_code, 0) << built.err;
}

TEST(ReleaseKeys, KeygenEncryptsWithScryptThatOpensslReadsAndNeverWritesAPlainKeyUnasked) {
  test::TempDir dir;
  const std::string d = dir.path().string();
  test::write_file(dir / "pass", "correct horse\n");
  test::make_owner_only(dir / "pass");
  fs::path key = dir / "release.pem";
  auto made = tool({"keygen", "--out", key.string(), "--passphrase-file", d + "/pass"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_NE(test::read_file(key).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(tool({"pubkey", "--key", key.string()}, {{kPassphraseVariable, "correct horse"}}).out,
            made.out);
  EXPECT_EQ(tool({"pubkey", "--key", key.string()}, {{kPassphraseVariable, "horse"}}).exit_code, 1);
#ifndef _WIN32
  EXPECT_EQ(mode_of(key), 0600u);
  // openssl reads it with the passphrase, and only with it.
  EXPECT_EQ(openssl_public_key(key, "file:" + d + "/pass") + "\n", made.out);
  EXPECT_NE(shell("openssl pkey -in '" + key.string() + "' -passin pass:wrong -noout").exit_code,
            0);
  // PBES2 with scrypt, N = 2^14, r = 8, p = 5.
  auto parsed = shell("openssl asn1parse -in '" + key.string() + "'");
  for (const char* field : {":PBES2", ":scrypt", "INTEGER           :4000", "INTEGER           :08",
                            "INTEGER           :05", ":aes-256-cbc"}) {
    EXPECT_NE(parsed.out.find(field), std::string::npos) << field << "\n" << parsed.out;
  }
#endif

  // The variable serves too.
  fs::path from_variable = dir / "variable.pem";
  auto by_variable =
      tool({"keygen", "--out", from_variable.string()}, {{kPassphraseVariable, "other"}});
  ASSERT_EQ(by_variable.exit_code, 0) << by_variable.err;
  EXPECT_EQ(tool({"pubkey", "--key", from_variable.string()}, {{kPassphraseVariable, "other"}}).out,
            by_variable.out);

  struct Refusal {
    std::string name;
    std::vector<std::string> extra_args;
    std::optional<std::string> variable;
    std::string err;
    int exit_code = 1;
  };
  const std::vector<Refusal> refusals = {
      {"no passphrase and no terminal",
       {},
       std::nullopt,
       "keygen needs a passphrase to encrypt the key: give --passphrase-file FILE, set "
       "QZ_RELEASE_KEY_PASSPHRASE, or run on a terminal; or ask for an unencrypted key with "
       "--unencrypted"},
      {"an empty variable",
       {},
       "",
       "the passphrase from QZ_RELEASE_KEY_PASSPHRASE is empty; an encrypted key needs one"},
      {"an empty file",
       {"--passphrase-file", d + "/empty"},
       std::nullopt,
       "the passphrase from --passphrase-file " + d +
           "/empty is empty; an encrypted key needs one"},
      {"a passphrase longer than OpenSSL reads",
       {},
       std::string(1024, 'x'),
       "the passphrase from QZ_RELEASE_KEY_PASSPHRASE is longer than 1023 bytes, more than "
       "OpenSSL reads"},
      {"both --unencrypted and a passphrase file",
       {"--unencrypted", "--passphrase-file", d + "/pass"},
       std::nullopt,
       "keygen takes --unencrypted or --passphrase-file, not both",
       2},
  };
  test::write_file(dir / "empty", "");
  test::make_owner_only(dir / "empty");
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    fs::path out = dir / "refused.pem";
    std::vector<std::string> args = {"keygen", "--out", out.string()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto result = tool(args, {{kPassphraseVariable, c.variable}});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_TRUE(result.err.starts_with("qz-release: " + c.err + "\n")) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(out));
  }
}

#ifndef _WIN32
// The prompt, on a pseudo-terminal that python3's pty module makes.
TEST(ReleaseKeys, ThePassphraseIsAskedForOnATerminalWithoutEcho) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing (scripts/setup)";
  test::TempDir dir;
  const fs::path answers = fs::path(QZ_SOURCE_DIR) / "tests/release/terminal_answers.py";
  auto on_terminal = [&](std::vector<std::string> typed, std::vector<std::string> args) {
    test::RunOptions options;
    options.args = {answers.string()};
    options.args.insert(options.args.end(), typed.begin(), typed.end());
    options.args.insert(options.args.end(), {"--", kTool.string()});
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{kPassphraseVariable, std::nullopt}};
    return test::run_program("/usr/bin/python3", options);
  };
  fs::path key = dir / "typed.pem";
  auto made = on_terminal({"typed secret", "typed secret"}, {"keygen", "--out", key.string()});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  // Both prompts on the terminal, the passphrase never shown.
  EXPECT_TRUE(made.out.starts_with("passphrase for the new key " + key.string() +
                                   ": \r\nthe same passphrase again: \r\n"))
      << made.out;
  EXPECT_EQ(made.out.find("typed secret"), std::string::npos) << made.out;
  std::string public_key = openssl_public_key(key, "pass:'typed secret'");
  ASSERT_EQ(public_key.size(), 64u);
  EXPECT_NE(made.out.find(public_key), std::string::npos);

  auto read = on_terminal({"typed secret"}, {"pubkey", "--key", key.string()});
  EXPECT_EQ(read.exit_code, 0) << read.out;
  EXPECT_EQ(read.out, "passphrase of key file " + key.string() + ": \r\n" + public_key + "\r\n");

  fs::path other = dir / "mistyped.pem";
  auto mistyped = on_terminal({"one", "another"}, {"keygen", "--out", other.string()});
  EXPECT_EQ(mistyped.exit_code, 1);
  EXPECT_NE(mistyped.out.find("qz-release: the two passphrases differ; no key was written"),
            std::string::npos)
      << mistyped.out;
  EXPECT_FALSE(fs::exists(other));
  auto empty = on_terminal({""}, {"keygen", "--out", other.string()});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.out.find("the passphrase from the terminal is empty"), std::string::npos)
      << empty.out;
  EXPECT_FALSE(fs::exists(other));
}
#endif

#ifndef _WIN32
// Stopped at the prompt, on a pseudo-terminal with a shell's job control.
TEST(ReleaseKeys, AStopAtThePassphrasePromptLeavesTheTerminalEchoing) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing (scripts/setup)";
  test::TempDir dir;
  fs::path key = test_key(dir, "test_release_pbkdf2.pem");
  const fs::path script = fs::path(QZ_SOURCE_DIR) / "tests/release/stop_at_prompt.py";
  struct Row {
    std::string step;
    std::string reports;
  };
  const std::vector<Row> rows = {
      {"ctrl-c", "echo at the prompt: off\nended by signal 2\necho after: on\n"},
      {"sigterm", "echo at the prompt: off\nended by signal 15\necho after: on\n"},
      // Continued, it asks again without echo and takes the answer.
      {"ctrl-z",
       "echo at the prompt: off\nstopped\necho while stopped: on\n"
       "echo at the prompt again: off\nexit 0\necho after: on\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    test::RunOptions options;
    options.args = {script.string(), row.step, "s3cret", "--",
                    kTool.string(),  "pubkey", "--key",  key.string()};
    options.env = {{kPassphraseVariable, std::nullopt}};
    auto result = test::run_program("/usr/bin/python3", options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(row.reports)) << result.out;
    EXPECT_EQ(result.out.find("s3cret"), std::string::npos) << result.out;
    if (row.step == "ctrl-z") {
      EXPECT_NE(result.out.find(test_public_key()), std::string::npos) << result.out;
    }
  }
}
#endif

// ---- build ----------------------------------------------------------------

TEST(ReleaseBuild, TheSameFolderGivesByteIdenticalReleasesOfCopies) {
  test::TempDir dir;
  fs::path key = test_key(dir);
  fs::path game = game_folder(dir);
  auto first = tool(build_args(game, key, dir / "a"));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto second = tool(build_args(game, key, dir / "b"));
  ASSERT_EQ(second.exit_code, 0) << second.err;

  const std::vector<std::string> names = {"manifest.json",    "manifest.json.sig", "bin/game.exe",
                                          "data/level 1.map", "data/Ünïcode.txt",  "readme.txt"};
  for (const auto& name : names) {
    EXPECT_EQ(test::read_file(dir / ("a/" + name)), test::read_file(dir / ("b/" + name))) << name;
  }
#ifndef _WIN32
  EXPECT_EQ(mode_of(dir / "a/bin/game.exe") & 0100, 0100u);
#endif

  // The launcher's reader takes it: sorted, '/'-separated, the game listed.
  auto manifest = parse_manifest(test::read_file(dir / "a/manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->version, "1.0");
  EXPECT_EQ(manifest->protocol, 1u);
  EXPECT_EQ(manifest->game, "bin/game.exe");
  std::vector<std::string> paths;
  for (const auto& entry : manifest->files)
    paths.push_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bin/game.exe", "data/level 1.map", "data/Ünïcode.txt",
                                             "readme.txt"}));

  // Copies, not links: editing the folder leaves the published release alone.
  test::write_file(game / "readme.txt", "edited\n");
  EXPECT_EQ(test::read_file(dir / "a/readme.txt"), "hello\n");
  EXPECT_EQ(
      tool({"verify", "--pubkey", test_public_key(), "--dir", (dir / "a").string()}).exit_code, 0);
}

struct BadInput {
  std::string name;
  // Prepares the folder `game` and the files in `dir`; returns extra
  // arguments or replacements for the defaults.
  std::function<void(const fs::path& dir, const fs::path& game)> setup;
  std::function<std::vector<std::string>(const fs::path& dir, const fs::path& game,
                                         const fs::path& key, const fs::path& out)>
      args;
  // Every line expected on stderr, in order, with {dir} standing for the
  // temporary directory.
  std::vector<std::string> lines;
  int exit_code = 1;
};

std::vector<std::string> default_args(const fs::path&, const fs::path& game, const fs::path& key,
                                      const fs::path& out) {
  return build_args(game, key, out);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST(ReleaseBuild, BadInputsGetOneClearLineEachAndLeaveNothingBehind) {
  auto noop = [](const fs::path&, const fs::path&) {};
  std::vector<BadInput> cases = {
      {"missing folder",
       noop,
       [](const fs::path& dir, const fs::path&, const fs::path& key, const fs::path& out) {
         return build_args(dir / "nowhere", key, out);
       },
       {"{dir}/nowhere is not a directory"}},
#ifndef _WIN32
      // Names that Windows cannot hold or tell apart, links and another
      // algorithm's key made by openssl.
      {"names the launcher refuses",
       [](const fs::path&, const fs::path& game) {
         test::write_file(game / "data/a\\b.txt", "x");
         test::write_file(game / "data/c:d.txt", "x");
       },
       default_args,
       {"unsafe path in manifest: data/a\\b.txt (the launcher refuses '\\' and ':' in names)",
        "unsafe path in manifest: data/c:d.txt (the launcher refuses '\\' and ':' in names)"}},
      {"names that differ only in letter case",
       [](const fs::path&, const fs::path& game) {
         test::write_file(game / "Readme.txt", "x");
         test::write_file(game / "DATA/x", "x");
       },
       default_args,
       {"Readme.txt and readme.txt differ only in letter case: one file on Windows"}},
      {"letters beyond ASCII that differ only in letter case",
       [](const fs::path&, const fs::path& game) {
         test::write_file(game / "Ä.txt", "x");
         test::write_file(game / "ä.txt", "x");
       },
       default_args,
       {"Ä.txt and ä.txt differ only in letter case: one file on Windows"}},
      {"a file and a directory that differ only in letter case",
       [](const fs::path&, const fs::path& game) { test::write_file(game / "Data", "x"); },
       default_args,
       {"Data and the directory data differ only in letter case: one name on Windows"}},
      {"names the launcher and the release use",
       [](const fs::path&, const fs::path& game) {
         test::write_file(game / "Manifest.json", "x");
         test::write_file(game / "installed.json", "x");
         test::write_file(game / ".update/new/x", "x");
       },
       default_args,
       {".update/new/x: .update is the name of the launcher's work directory",
        "Manifest.json: manifest.json is the name of the release's manifest",
        "installed.json: installed.json is the name of the launcher's own file"}},
      {"a name that is not UTF-8",
       [](const fs::path&, const fs::path& game) { test::write_file(game / "bad\xff.txt", "x"); },
       default_args,
       {"bad\xEF\xBF\xBD.txt: the name is not valid UTF-8, which a manifest cannot hold"}},
      {"not a regular file",
       [](const fs::path&, const fs::path& game) {
         fs::create_symlink("/nonexistent", game / "dangling");
       },
       default_args,
       {"dangling: a link that leads nowhere (No such file or directory)"}},
#endif
      {"game not among the files",
       noop,
       [](const fs::path&, const fs::path& game, const fs::path& key, const fs::path& out) {
         auto args = build_args(game, key, out);
         args[6] = "bin/Game.exe";
         return args;
       },
       {"the game bin/Game.exe is not among the files of {dir}/game (there is bin/game.exe; "
        "paths are matched with letter case)"}},
#ifndef _WIN32
      {"key file with loose permissions",
       [](const fs::path& dir, const fs::path&) {
         fs::permissions(dir / "test_release.pem", fs::perms::group_read, fs::perm_options::add);
       },
       default_args,
       {"key file {dir}/test_release.pem may be read or changed by others (mode 640); make it "
        "owner-only: chmod 600 {dir}/test_release.pem"}},
#else
      {"key file that others may read",
       [](const fs::path& dir, const fs::path&) {
         // A file as the system makes it, with the directory's access.
         fs::remove(dir / "test_release.pem");
         fs::copy_file(fs::path(QZ_TEST_FIXTURES) / "keys/test_release.pem",
                       dir / "test_release.pem");
       },
       default_args,
       // Wine's access list for a file of mode 644.
       {"key file {dir}/test_release.pem may be read or changed by others (its access list "
        "grants Everyone); make it owner-only: icacls \"{dir}/test_release.pem\" "
        "/inheritance:r /grant:r \"%USERNAME%\":F"}},
#endif
      {"key file of the wrong form",
       [](const fs::path& dir, const fs::path&) {
         test::write_file(dir / "test_release.pem", "d0381550c0af26219ec391e85ceb25ca\n");
       },
       default_args,
       {"key file {dir}/test_release.pem is not a private key in PEM form (make one with "
        "qz-release keygen or openssl genpkey -algorithm ed25519)"}},
#ifndef _WIN32
      {"a key of another algorithm",
       [](const fs::path& dir, const fs::path&) {
         fs::remove(dir / "test_release.pem");
         shell(
             "umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
             (dir / "test_release.pem").string() + "'");
       },
       default_args,
       {"key file {dir}/test_release.pem holds a key of type EC, not Ed25519"}},
#endif
      {"an output that exists",
       [](const fs::path& dir, const fs::path&) { fs::create_directory(dir / "out"); },
       default_args,
       {"{dir}/out already exists; a release is never built over anything"}},
      {"a protocol out of range",
       noop,
       [](const fs::path&, const fs::path& game, const fs::path& key, const fs::path& out) {
         auto args = build_args(game, key, out);
         args.insert(args.end(), {"--protocol", "4294967296"});
         return args;
       },
       {"--protocol must be a whole number from 0 to 4294967295"},
       2},
  };

#ifndef _WIN32
  // Permissions do not stop root, which some test machines run as.
  if (::geteuid() != 0) {
    cases.push_back({"an unreadable file",
                     [](const fs::path&, const fs::path& game) {
                       fs::permissions(game / "readme.txt", fs::perms::none);
                     },
                     default_args,
                     {"cannot copy readme.txt: Permission denied (os error 13)"}});
    cases.push_back({"a directory that cannot be listed",
                     [](const fs::path&, const fs::path& game) {
                       fs::permissions(game / "data", fs::perms::none);
                     },
                     default_args,
                     {"cannot list data: Permission denied (os error 13)"}});
  }
#endif

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path key = test_key(dir);
    fs::path game = game_folder(dir);
    c.setup(dir.path(), game);
    fs::path out = dir / "out";
    bool out_existed = fs::exists(out);
    auto result = tool(c.args(dir.path(), game, key, out));
    EXPECT_EQ(result.exit_code, c.exit_code);
    std::string expected;
    // Paths are shown as given, with the system's separator.
    const std::string dir_text = test::path_text(dir.path());
    const std::string separator = test::path_text(fs::path("a") / "b").substr(1, 1);
    for (const auto& line : c.lines) {
      expected +=
          "qz-release: " +
          replace_all(replace_all(line, "{dir}/", dir_text + separator), "{dir}", dir_text) + "\n";
    }
    if (c.exit_code == 2) {
      EXPECT_TRUE(result.err.starts_with(expected)) << result.err;
    } else {
      EXPECT_EQ(result.err, expected);
    }
    EXPECT_EQ(result.out, "");
    // Neither a release nor a partial one is left.
    EXPECT_EQ(fs::exists(out), out_existed);
    for (const auto& item : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(item.path().filename().string().find(".partial"), std::string::npos) << item.path();
    }
  }
}

#ifndef _WIN32
// Links, FIFOs, hard links and /proc: what a POSIX folder can hold.
// Whether `line` is what `pattern` asks for: equal, or starting with what
// comes before a final '*'.
bool line_matches(const std::string& line, const std::string& pattern) {
  if (pattern.ends_with('*')) return line.starts_with(pattern.substr(0, pattern.size() - 1));
  return line == pattern;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

struct Hostile {
  std::string name;
  // Prepares the folder; the key lies in `dir`, outside the folder, unless
  // the row moves it.
  std::function<void(const fs::path& dir, const fs::path& game)> setup;
  // Every line expected on stderr ({dir}: the temporary directory; a final
  // '*' matches any rest).
  std::vector<std::string> lines;
  // The folder to build from, when not `game`.
  std::optional<fs::path> from = std::nullopt;
  // The key, when not {dir}/test_release.pem ({game}: the folder).
  std::optional<std::string> key = std::nullopt;
  // More arguments ({dir} and {game} as above), and the passphrase.
  std::vector<std::string> extra_args = {};
  std::optional<std::string> passphrase = std::nullopt;
};

// The signing key's file in the form `openssl pkey` writes with `options`,
// at `to`.
void openssl_key_form(const fs::path& dir, const std::string& options, const fs::path& to) {
  ASSERT_EQ(shell("openssl pkey -in '" + (dir / "test_release.pem").string() + "' " + options +
                  " > '" + to.string() + "'")
                .exit_code,
            0);
}

TEST(ReleaseBuild, NothingButTheGameLeavesTheFolder) {
  const std::string secret = "secret-token-8c41e9";
  std::vector<Hostile> cases = {
      {"a link to a file outside the folder",
       [&](const fs::path& dir, const fs::path& game) {
         test::write_file(dir / "outside.txt", secret);
         fs::create_symlink(dir / "outside.txt", game / "data/notes.txt");
       },
       {"data/notes.txt: a link that leads outside the folder, to {dir}/outside.txt; only links "
        "to files inside the folder are published"}},
      {"a relative link that climbs out",
       [&](const fs::path& dir, const fs::path& game) {
         test::write_file(dir / "outside.txt", secret);
         fs::create_symlink("../../outside.txt", game / "data/up.txt");
       },
       {"data/up.txt: a link that leads outside the folder, to {dir}/outside.txt; only links to "
        "files inside the folder are published"}},
      {"the environment of the process through /proc",
       [](const fs::path&, const fs::path& game) {
         fs::create_symlink("/proc/self/environ", game / "environ");
       },
       {"environ: a link that leads outside the folder, to /proc/*"}},
      {"a link to a directory inside the folder",
       [](const fs::path&, const fs::path& game) { fs::create_symlink("data", game / "maps"); },
       {"maps: a link to something that is not a regular file"}},
      {"a link to a directory outside the folder",
       [](const fs::path& dir, const fs::path& game) {
         fs::create_directory(dir / "home");
         fs::create_symlink(dir / "home", game / "home");
       },
       {"home: a link that leads outside the folder, to {dir}/home; only links to files inside "
        "the folder are published"}},
      {"a FIFO, which would block a reader for ever",
       [](const fs::path&, const fs::path& game) {
         ASSERT_EQ(::mkfifo((game / "data/pipe").c_str(), 0600), 0);
       },
       {"data/pipe: a FIFO, not a regular file or a directory"}},
      {"a link to a FIFO inside the folder",
       [](const fs::path&, const fs::path& game) {
         ASSERT_EQ(::mkfifo((game / "data/pipe").c_str(), 0600), 0);
         fs::create_symlink("pipe", game / "data/to-pipe");
       },
       {"data/pipe: a FIFO, not a regular file or a directory",
        "data/to-pipe: a link to something that is not a regular file"}},
      {"a device",
       [](const fs::path&, const fs::path& game) {
         fs::create_symlink("/dev/zero", game / "zero");
       },
       {"zero: a link that leads outside the folder, to /dev/zero; only links to files inside the "
        "folder are published"}},
      {"a folder on /proc",
       [](const fs::path&, const fs::path&) {},
       {"current: a file that the system makes up as it is read (such as /proc), never published*"},
       fs::path("/proc/self/attr")},
      {"the signing key kept in the folder",
       [](const fs::path& dir, const fs::path& game) {
         fs::rename(dir / "test_release.pem", game / "release.pem");
       },
       {"release.pem: the signing key given with --key (or a hard link to it), never published"},
       std::nullopt,
       "{game}/release.pem"},
      {"a hard link to the signing key",
       [](const fs::path& dir, const fs::path& game) {
         fs::create_hard_link(dir / "test_release.pem", game / "data/blob.bin");
       },
       {"data/blob.bin: the signing key given with --key (or a hard link to it), never "
        "published"}},
      {"a link to the signing key, both in the folder",
       [](const fs::path& dir, const fs::path& game) {
         fs::rename(dir / "test_release.pem", game / "keys.pem");
         fs::create_symlink("../keys.pem", game / "data/key");
       },
       {"data/key: a link to the signing key given with --key, never published",
        "keys.pem: the signing key given with --key (or a hard link to it), never published"},
       std::nullopt,
       "{game}/keys.pem"},
      {"a copy of the signing key",
       [](const fs::path& dir, const fs::path& game) {
         fs::copy_file(dir / "test_release.pem", game / "data/backup.pem");
       },
       {"data/backup.pem: a copy of the signing key given with --key, never published"}},
      // The same key in other bytes: compared by what it is, not by its bytes.
      {"the signing key with CRLF line ends",
       [](const fs::path& dir, const fs::path& game) {
         test::write_file(game / "data/key.txt",
                          replace_all(test::read_file(dir / "test_release.pem"), "\n", "\r\n"));
       },
       {"data/key.txt: the signing key given with --key in another form, never published"}},
      {"the signing key with a line end added",
       [](const fs::path& dir, const fs::path& game) {
         test::write_file(game / "data/key.txt", test::read_file(dir / "test_release.pem") + "\n");
       },
       {"data/key.txt: the signing key given with --key in another form, never published"}},
      {"an unencrypted copy of the encrypted signing key",
       [](const fs::path& dir, const fs::path& game) {
         fs::copy_file(dir / "test_release.pem", game / "data/plain.pem");
         fs::copy_file(fs::path(QZ_TEST_FIXTURES) / "keys/test_release_pbkdf2.pem",
                       dir / "encrypted.pem");
         test::make_owner_only(dir / "encrypted.pem");
       },
       {"data/plain.pem: the signing key given with --key in another form, never published"},
       std::nullopt,
       "{dir}/encrypted.pem",
       {},
       "s3cret"},
      {"the signing key as PKCS#8 DER",
       [](const fs::path& dir, const fs::path& game) {
         openssl_key_form(dir, "-outform DER", game / "data/key.der");
       },
       {"data/key.der: the signing key given with --key in another form, never published"}},
      {"the seed as hexadecimal text",
       [](const fs::path& dir, const fs::path& game) {
         openssl_key_form(dir, "-outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'",
                          game / "seed.txt");
         ASSERT_EQ(test::read_file(game / "seed.txt").size(), 64u);
       },
       {"seed.txt: the signing key given with --key in another form, never published"}},
      {"the passphrase file kept in the folder",
       [](const fs::path&, const fs::path& game) {
         test::write_file(game / "pass.txt", "s3cret\n");
       },
       {"pass.txt: the passphrase file given with --passphrase-file (or a hard link to it), never "
        "published"},
       std::nullopt,
       std::nullopt,
       {"--passphrase-file", "{game}/pass.txt"}},
      {"a hard link to the passphrase file",
       [](const fs::path& dir, const fs::path& game) {
         test::write_file(dir / "pass.txt", "s3cret\n");
         fs::create_hard_link(dir / "pass.txt", game / "data/notes.txt");
       },
       {"data/notes.txt: the passphrase file given with --passphrase-file (or a hard link to it), "
        "never published"},
       std::nullopt,
       std::nullopt,
       {"--passphrase-file", "{dir}/pass.txt"}},
      {"a hard link to a file left out",
       [](const fs::path&, const fs::path& game) {
         test::write_file(game / ".git/config", "token = 1234\n");
         fs::create_hard_link(game / ".git/config", game / "data/config");
       },
       {"data/config: the same file as .git/config (a hard link), which --exclude leaves out"},
       std::nullopt,
       std::nullopt,
       {"--exclude", ".git/"}},
  };

  const std::string private_key =
      test::read_file(fs::path(QZ_TEST_FIXTURES) / "keys/test_release.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path key = test_key(dir);
    fs::path game = game_folder(dir);
    c.setup(dir.path(), game);
    auto placed = [&](const std::string& text) {
      return replace_all(replace_all(text, "{game}", game.string()), "{dir}", dir.path().string());
    };
    if (c.key) key = placed(*c.key);
    fs::path out = dir / "out";
    auto args = build_args(c.from.value_or(game), key, out);
    for (const std::string& arg : c.extra_args)
      args.push_back(placed(arg));
    auto result = tool(args, {{"CI_TOKEN", secret}, {kPassphraseVariable, c.passphrase}});
    EXPECT_EQ(result.exit_code, 1);
    std::vector<std::string> got = lines_of(result.err);
    ASSERT_GE(got.size(), c.lines.size()) << result.err;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      std::string pattern = "qz-release: " + replace_all(c.lines[i], "{dir}", dir.path().string());
      EXPECT_TRUE(line_matches(got[i], pattern)) << got[i] << "\nwanted: " << pattern;
    }
    if (!c.from) {
      EXPECT_EQ(got.size(), c.lines.size()) << result.err;
    }
    EXPECT_EQ(result.out, "");
    // Nothing written, and nothing of what was refused shown.
    EXPECT_FALSE(fs::exists(out));
    for (const auto& item : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(item.path().filename().string().find(".partial"), std::string::npos) << item.path();
    }
    EXPECT_EQ(all_output(result).find(secret), std::string::npos);
    EXPECT_EQ(all_output(result).find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(ReleaseBuild, ALinkToAFileInsideTheFolderPublishesThatFile) {
  test::TempDir dir;
  fs::path game = game_folder(dir);
  fs::create_symlink("../readme.txt", game / "data/readme-link.txt");
  fs::path out = dir / "out";
  auto built = tool(build_args(game, test_key(dir), out));
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_FALSE(fs::is_symlink(out / "data/readme-link.txt"));
  EXPECT_EQ(test::read_file(out / "data/readme-link.txt"), "hello\n");
  auto manifest = parse_manifest(test::read_file(out / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files.size(), 5u);
}

#endif

#ifndef _WIN32
// Names that Windows cannot hold cannot be made there either.
// A folder or version that a player's Windows cannot hold: what build says
// of it, and what verify says of a release that holds it anyway.
struct Unholdable {
  std::string name;
  // Files added to the game folder, path and content.
  std::vector<std::pair<std::string, std::string>> files;
  std::string version = "1.0";
  // The line build prints, and verify too unless `verify_line` says what
  // the launcher's own reader says of it.
  std::string line;
  std::string verify_line = "";
};

// The manifest of the small game folder with `extra` files, as JSON with
// every control character escaped (test::manifest_json leaves them raw).
std::string manifest_with(const std::string& version,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<test::ReleaseFile> files = {{"bin/game.exe", "#!/bin/sh\nexit 0\n"},
                                          {"readme.txt", "hello\n"}};
  for (const auto& [path, content] : extra)
    files.push_back({path, content});
  std::string json = test::manifest_json("@version@", "bin/game.exe", files);
  std::string escaped;
  for (char c : json) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
      escaped += code;
    } else {
      escaped += c;
    }
  }
  std::string version_json = "\"";
  for (char c : version) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
      version_json += code;
    } else {
      version_json += c;
    }
  }
  return replace_all(escaped, "\"@version@\"", version_json + "\"");
}

TEST(ReleaseWindows, WhatWindowsCannotHoldIsRefusedByBuildAndReportedByVerify) {
  const std::string forbidden = ", which Windows does not allow in a name";
  const std::string device = " is a device name on Windows, where opening it reaches the device";
  const std::string breaks = ", which would break or disguise the launcher's log line";
  const std::vector<Unholdable> cases = {
      {"angle brackets",
       {{"data/a<b>.txt", "x"}},
       "1.0",
       "data/a<b>.txt: the character <" + forbidden},
      {"a double quote",
       {{"say \"hi\".txt", "x"}},
       "1.0",
       "say \"hi\".txt: the character \"" + forbidden},
      {"a bar", {{"a|b", "x"}}, "1.0", "a|b: the character |" + forbidden},
      {"a question mark", {{"what?.txt", "x"}}, "1.0", "what?.txt: the character ?" + forbidden},
      {"an asterisk", {{"data/*.pdb", "x"}}, "1.0", "data/*.pdb: the character *" + forbidden},
      {"a control character",
       {{"tab\there.txt", "x"}},
       "1.0",
       "tab\\x09here.txt: a control character" + forbidden},
      {"a terminal escape",
       {{"data/\x1b[2Jx", "x"}},
       "1.0",
       "data/\\x1B[2Jx: a control character" + forbidden},
      {"a trailing dot",
       {{"readme.", "x"}},
       "1.0",
       "readme.: a name ending in a dot, which Windows drops, so the game would not find the file"},
      {"a trailing blank",
       {{"x ", "x"}},
       "1.0",
       "x : a name ending in a blank, which Windows drops, so the game would not find the file"},
      {"CON", {{"CON", "x"}}, "1.0", "CON: CON" + device},
      {"aux.txt", {{"aux.txt", "x"}}, "1.0", "aux.txt: aux.txt" + device},
      {"NUL.dat in a directory", {{"data/NUL.dat", "x"}}, "1.0", "data/NUL.dat: NUL.dat" + device},
      {"lpt1", {{"lpt1", "x"}}, "1.0", "lpt1: lpt1" + device},
      {"COM superscript two",
       {{"COM\xC2\xB2.log", "x"}},
       "1.0",
       "COM\xC2\xB2.log: COM\xC2\xB2.log" + device},
      {"a directory named like a device",
       {{"Com9/x.txt", "x"}},
       "1.0",
       "Com9/x.txt: Com9" + device},
      {"non-ASCII names that differ only in letter case",
       {{"Ärger.txt", "x"}, {"ärger.txt", "y"}},
       "1.0",
       "Ärger.txt and ärger.txt differ only in letter case: one file on Windows"},
      {"the launcher's log",
       {{"Launcher.LOG", "x"}},
       "1.0",
       "Launcher.LOG: launcher.log is the name of the launcher's own file"},
      {"the launcher's lock",
       {{"LAUNCHER.lock", "x"}},
       "1.0",
       "LAUNCHER.lock: launcher.lock is the name of the launcher's own file"},
      {"the installed record",
       {{"installed.json", "x"}},
       "1.0",
       "installed.json: installed.json is the name of the launcher's own file",
       "unsafe path in manifest: installed.json"},
      {"the launcher's work directory",
       {{".Update/new/x", "x"}},
       "1.0",
       ".Update/new/x: .update is the name of the launcher's work directory"},
      {"an empty version", {}, "", "the version is empty"},
      {"a line feed in the version",
       {},
       "1.0\nrelease 9.9 ready",
       "the version holds the control character U+000A" + breaks},
      {"a terminal escape in the version",
       {},
       "\x1b[31m1.0",
       "the version holds the control character U+001B" + breaks},
      {"a version of 100,000 characters",
       {},
       std::string(100000, '1'),
       "the version is 100000 characters long, more than the 64 that suit a log line"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path key = test_key(dir);
    fs::path game = game_folder(dir);
    for (const auto& [path, content] : c.files)
      test::write_file(game / path, content);
    fs::path out = dir / "out";
    auto built = tool(build_args(game, key, out, c.version));
    EXPECT_EQ(built.exit_code, 1);
    EXPECT_EQ(built.err, "qz-release: " + c.line + "\n");
    EXPECT_EQ(built.out, "");
    EXPECT_FALSE(fs::exists(out));
    for (const auto& item : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(item.path().filename().string().find(".partial"), std::string::npos) << item.path();
    }

    // The same, published by other means and signed by hand: verify names
    // it among its problems.
    fs::path release = dir / "release";
    test::write_file(release / "bin/game.exe", "#!/bin/sh\nexit 0\n");
    test::write_file(release / "readme.txt", "hello\n");
    for (const auto& [path, content] : c.files)
      test::write_file(release / path, content);
    std::string manifest = manifest_with(c.version, c.files);
    test::write_file(release / "manifest.json", manifest);
    test::write_file(release / "manifest.json.sig", test::signature_text(manifest));
    auto verified = tool({"verify", "--pubkey", test_public_key(), "--dir", release.string()});
    EXPECT_EQ(verified.exit_code, 1);
    EXPECT_EQ(verified.err, "qz-release: " + (c.verify_line.empty() ? c.line : c.verify_line) +
                                "\nqz-release: 1 problem: a launcher with this key would not "
                                "install this release\n");
  }
}

#endif

TEST(ReleaseBuild, TypedPathsTakeEitherSeparatorAndAPatternThatMatchesNothingIsNamed) {
  test::TempDir dir;
  fs::path game = game_folder(dir);
  test::write_file(game / "bin/game.pdb", "symbols");
  fs::path out = dir / "out";
  auto args = build_args(game, test_key(dir), out);
  args[6] = "bin\\game.exe";
  args.insert(args.end(), {"--exclude", "bin\\*.pdb", "--exclude", "*.PDB", "--exclude", "data/"});
  auto built = tool(args);
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_EQ(built.err, "qz-release: warning: --exclude *.PDB matches nothing in " +
                           test::path_text(game) + " (patterns match letter case exactly)\n");
  auto manifest = parse_manifest(test::read_file(out / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->game, "bin/game.exe");
  std::vector<std::string> paths;
  for (const auto& entry : manifest->files)
    paths.push_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bin/game.exe", "readme.txt"}));
}

TEST(ReleaseKeys, SignNeverReplacesASignatureItDidNotMakeUnlessAsked) {
  test::TempDir dir;
  fs::path key = test_key(dir);
  fs::path other = dir / "other.pem";
  auto made = tool({"keygen", "--out", other.string(), "--unencrypted"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string other_public = made.out.substr(0, 64);
  fs::path manifest = dir / "manifest.json";
  fs::path signature = dir / "manifest.json.sig";
  test::write_file(manifest, "{\"version\": \"1.0\"}\n");

  ASSERT_EQ(tool({"sign", "--key", key.string(), manifest.string()}).exit_code, 0);
  const std::string ours = test::read_file(signature);
  // The same key over the same bytes: the same signature, nothing refused.
  auto again = tool({"sign", "--key", key.string(), manifest.string()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(test::read_file(signature), ours);

  const std::string refusal = "qz-release: " + test::path_text(signature) +
                              " already exists and is not this key's signature of these bytes; "
                              "give --replace to replace it\n";
  auto by_other_key = tool({"sign", "--key", other.string(), manifest.string()});
  EXPECT_EQ(by_other_key.exit_code, 1);
  EXPECT_EQ(by_other_key.err, refusal);
  EXPECT_EQ(test::read_file(signature), ours);
  test::write_file(manifest, "{\"version\": \"1.1\"}\n");
  auto other_bytes = tool({"sign", "--key", key.string(), manifest.string()});
  EXPECT_EQ(other_bytes.exit_code, 1);
  EXPECT_EQ(other_bytes.err, refusal);
  EXPECT_EQ(test::read_file(signature), ours);

  auto replaced = tool({"sign", "--key", other.string(), "--replace", manifest.string()});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_TRUE(verify_manifest_signature(test::read_file(manifest), test::read_file(signature),
                                        other_public));
}

#ifndef _WIN32
TEST(ReleaseKeys, APassphraseFileOthersMayReadIsWarnedAbout) {
  test::TempDir dir;
  fs::path key = test_key(dir, "test_release_pbkdf2.pem");
  fs::path pass = dir / "pass";
  test::write_file(pass, "s3cret\n");
  ::chmod(pass.c_str(), 0644);
  auto loose = tool({"pubkey", "--key", key.string(), "--passphrase-file", pass.string()});
  EXPECT_EQ(loose.exit_code, 0) << loose.err;
  EXPECT_EQ(loose.err, "qz-release: warning: passphrase file " + pass.string() +
                           " may be read by others (mode 644); make it owner-only: chmod 600 " +
                           pass.string() + "\n");
  ::chmod(pass.c_str(), 0600);
  auto owner_only = tool({"pubkey", "--key", key.string(), "--passphrase-file", pass.string()});
  EXPECT_EQ(owner_only.exit_code, 0) << owner_only.err;
  EXPECT_EQ(owner_only.err, "");
}

// A FIFO and a link in the folder; process ids of ended children.
TEST(ReleaseBuild, ExcludedPathsAreLeftOutUnjudgedAndListedWhenVerbose) {
  test::TempDir dir;
  fs::path game = game_folder(dir);
  test::write_file(game / ".git/HEAD", "ref: refs/heads/main\n");
  // Left out whole: nothing inside an excluded directory is even looked at.
  ASSERT_EQ(::mkfifo((game / ".git/pipe").c_str(), 0600), 0);
  test::write_file(game / "bin/game.pdb", "symbols");
  test::write_file(game / "bin/x64/tool.pdb", "symbols");
  test::write_file(game / ".config/settings.ini", "hidden, but published\n");
  fs::path out = dir / "out";
  fs::path linked = dir / "linked";
  fs::path key = test_key(dir);
  auto args = build_args(game, key, out);
  args.insert(args.end(), {"--exclude", ".git/", "--exclude=*.pdb", "--verbose"});
  auto built = tool(args);
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_TRUE(
      built.out.starts_with("left out .git/\nleft out bin/game.pdb\n"
                            "left out bin/x64/tool.pdb\nrelease 1.0: 5 files"))
      << built.out;
  auto manifest = parse_manifest(test::read_file(out / "manifest.json"));
  ASSERT_TRUE(manifest);
  std::vector<std::string> paths;
  for (const auto& entry : manifest->files)
    paths.push_back(entry.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{".config/settings.ini", "bin/game.exe", "data/level 1.map",
                                      "data/Ünïcode.txt", "readme.txt"}));
  EXPECT_FALSE(fs::exists(out / ".git"));

  // A link does not publish what is left out.
  fs::create_symlink("../.git/HEAD", game / "data/head");
  auto link_args = build_args(game, key, dir / "linked");
  link_args.insert(link_args.end(), {"--exclude", ".git/"});
  auto through_link = tool(link_args);
  EXPECT_EQ(through_link.exit_code, 1);
  EXPECT_EQ(through_link.err,
            "qz-release: data/head: a link to .git/HEAD, which --exclude leaves out\n");
  EXPECT_FALSE(fs::exists(linked));
  fs::remove(game / "data/head");

  // Without --verbose the list is not shown.
  auto quiet_args = build_args(game, key, dir / "quiet");
  quiet_args.insert(quiet_args.end(), {"--exclude", ".git/", "--exclude", "*.pdb"});
  auto quiet = tool(quiet_args);
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_TRUE(quiet.out.starts_with("release 1.0: 5 files")) << quiet.out;
}

TEST(ReleaseBuild, PartialReleasesOfBuildsThatNoLongerRunAreRemoved) {
  test::TempDir dir;
  // A process id that is certainly free: a child that has ended.
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = std::to_string(ended);
  const std::string alive = std::to_string(::getpid());
  // Where this user's process ids name processes: the tool's, which runs
  // as this user on this machine in this PID namespace.
  const std::string here = sha256_text(release::host::process_place()).substr(0, 16);
  ASSERT_FALSE(release::host::process_place().empty());
  struct Row {
    std::string name;
    std::string folder;
    bool removed;
  };
  const std::vector<Row> rows = {
      {"a build here that no longer runs", ".out.partial-" + here + "-" + dead, true},
      {"a build here that runs", ".out.partial-" + here + "-" + alive, false},
      {"another release's", ".other.partial-" + here + "-" + dead, false},
      {"not a process id", ".out.partial-" + here + "-x" + dead, false},
      {"of another user, machine or PID namespace", ".out.partial-0123456789abcdef-" + dead, false},
      {"of an older tool, which did not say whose", ".out.partial-" + dead, false},
  };
  for (const auto& row : rows)
    test::write_file(dir / row.folder / "data/x", "left over\n");
  auto built = tool(build_args(game_folder(dir), test_key(dir), dir / "out"));
  ASSERT_EQ(built.exit_code, 0) << built.err;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(dir / row.folder), !row.removed);
  }
}

#endif

// ---- the command line -------------------------------------------------------

TEST(ReleaseCommandLine, BehavesLikeTheToolsPublishersKnow) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    // The start of stdout (exit 0) or the first line of stderr (exit 2).
    std::string first;
    // The usage printed after it: of this command, or the general one.
    std::string usage_of;
  };
  const std::vector<Row> rows = {
      {"--help", {"--help"}, 0, "usage: qz-release COMMAND [OPTIONS]", ""},
      {"help alone", {"help"}, 0, "usage: qz-release COMMAND [OPTIONS]", ""},
      {"help build", {"help", "build"}, 0, "usage: qz-release build --from DIR", ""},
      {"build --help", {"build", "--help"}, 0, "usage: qz-release build --from DIR", ""},
      {"verify -h among other options",
       {"verify", "--pubkey", "00", "-h"},
       0,
       "usage: qz-release verify --pubkey HEX",
       ""},
      {"--version", {"--version"}, 0, "qz-release ", ""},
      {"no command", {}, 2, "qz-release: no command given", "general"},
      {"an unknown command", {"publish"}, 2, "qz-release: unknown command publish", "general"},
      {"help for an unknown command",
       {"help", "publish"},
       2,
       "qz-release: unknown command publish",
       "general"},
      {"a value missing at the end",
       {"pubkey", "--key"},
       2,
       "qz-release: --key needs a value",
       "pubkey"},
      {"a value missing before the next option",
       {"build", "--from", "--version", "1.0", "--game", "g", "--key", "k", "--out", "o"},
       2,
       "qz-release: --from needs a value",
       "build"},
      {"a required option missing", {"pubkey"}, 2, "qz-release: pubkey needs --key", "pubkey"},
      {"an unknown option",
       {"sign", "--key", "k", "--force", "x", "m"},
       2,
       "qz-release: sign has no option --force",
       "sign"},
      {"an option given twice",
       {"pubkey", "--key", "a", "--key", "b"},
       2,
       "qz-release: --key given twice",
       "pubkey"},
      {"a flag with a value",
       {"build", "--verbose=yes"},
       2,
       "qz-release: --verbose takes no value",
       "build"},
      {"verify with neither --dir nor --url",
       {"verify", "--pubkey", std::string(64, '0')},
       2,
       "qz-release: verify needs --dir or --url",
       "verify"},
      {"verify with both --dir and --url",
       {"verify", "--pubkey", std::string(64, '0'), "--dir", "d", "--url", "https://x/m"},
       2,
       "qz-release: verify takes --dir or --url, not both",
       "verify"},
      {"diff with one operand",
       {"diff", "a"},
       2,
       "qz-release: diff takes 2 operands, got 1",
       "diff"},
  };
  const std::string general = tool({"--help"}).out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = tool(row.args);
    EXPECT_EQ(result.exit_code, row.exit_code);
    if (row.exit_code == 0) {
      EXPECT_TRUE(result.out.starts_with(row.first)) << result.out;
      EXPECT_EQ(result.err, "");
      continue;
    }
    EXPECT_EQ(result.out, "");
    std::string usage = row.usage_of == "general" ? general : tool({"help", row.usage_of}).out;
    EXPECT_EQ(result.err, row.first + "\n" + usage);
  }
}

// ---- verify ---------------------------------------------------------------

TEST(ReleaseVerify, NamesEveryFileThatNoLongerMatches) {
  test::TempDir dir;
  fs::path out = dir / "out";
  ASSERT_EQ(tool(build_args(game_folder(dir), test_key(dir), out)).exit_code, 0);
  test::write_file(out / "readme.txt", "HELLO\n");
  test::write_file(out / "data/level 1.map", "level one, longer\n");
  fs::remove(out / u8"data/Ünïcode.txt");

  auto result = tool({"verify", "--pubkey", test_public_key(), "--dir", out.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(system_texts_as_codes(result.err),
            system_texts_as_codes(
                "qz-release: download does not match the manifest: data/level 1.map (18 bytes, "
                "the manifest says 10)\n"
                "qz-release: cannot read data/Ünïcode.txt: No such file or directory (os error 2)\n"
                "qz-release: download does not match the manifest: readme.txt (the SHA-256 digest "
                "differs)\n"
                "qz-release: 3 problems: a launcher with this key would not install this "
                "release\n"));

  // A manifest changed after signing: the signature and the files are both
  // reported.
  std::string manifest = test::read_file(out / "manifest.json");
  test::write_file(out / "manifest.json", manifest + " ");
  auto resigned = tool({"verify", "--pubkey", test_public_key(), "--dir", out.string()});
  EXPECT_EQ(resigned.exit_code, 1);
  EXPECT_TRUE(
      resigned.err.starts_with("qz-release: the manifest is not signed with the release key\n"))
      << resigned.err;
  EXPECT_NE(resigned.err.find("4 problems"), std::string::npos) << resigned.err;
}

#ifndef _WIN32
// FIFOs where a file is read.
TEST(ReleaseVerify, NothingTheToolReadsMakesItWait) {
  test::TempDir dir;
  fs::path key = test_key(dir);
  fs::path out = dir / "out";
  ASSERT_EQ(tool(build_args(game_folder(dir), key, out)).exit_code, 0);
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path broken = dir / "broken";
  fs::copy(out, broken, fs::copy_options::recursive);
  fs::remove(broken / "readme.txt");
  ASSERT_EQ(::mkfifo((broken / "readme.txt").c_str(), 0600), 0);
  fs::path no_manifest = dir / "no-manifest";
  fs::copy(out, no_manifest, fs::copy_options::recursive);
  fs::remove(no_manifest / "manifest.json");
  ASSERT_EQ(::mkfifo((no_manifest / "manifest.json").c_str(), 0600), 0);

  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::string d = dir.path().string();
  const std::vector<Row> rows = {
      {"a FIFO as the key of pubkey",
       {"pubkey", "--key", fifo.string()},
       "key file " + d + "/fifo is not a regular file"},
      {"a FIFO as the key of build", build_args(dir / "game", fifo, dir / "out2"),
       "key file " + d + "/fifo is not a regular file"},
      {"a FIFO as the manifest to sign",
       {"sign", "--key", key.string(), fifo.string()},
       "cannot read " + d + "/fifo: not a regular file"},
      {"a FIFO as the manifest of a release directory",
       {"verify", "--pubkey", test_public_key(), "--dir", no_manifest.string()},
       "cannot read " + d + "/no-manifest/manifest.json: not a regular file"},
      {"a FIFO as a manifest to compare",
       {"diff", out.string(), fifo.string()},
       "cannot read " + d + "/fifo: not a regular file"},
      {"a FIFO in place of a release file",
       {"verify", "--pubkey", test_public_key(), "--dir", broken.string()},
       "readme.txt is not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = tool(row.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(lines_of(result.err).at(0), "qz-release: " + row.first_line) << result.err;
  }
}

#endif

TEST(ReleaseVerify, ReadsAtTheLaunchersOwnBoundaries) {
  test::TempDir dir;
  fs::path out = dir / "out";
  ASSERT_EQ(tool(build_args(game_folder(dir), test_key(dir), out)).exit_code, 0);
  const std::string manifest = test::read_file(out / "manifest.json");

  // A manifest of exactly the cap is read whole, by the launcher and by
  // verify alike; one byte more is cut. Blanks after the document are JSON.
  auto padded = [&](std::uint64_t size) {
    return manifest + std::string(size - manifest.size(), ' ');
  };
  test::HttpServer server;
  for (std::string_view path : {"bin/game.exe", "data/level 1.map", "data/Ünïcode.txt"}) {
    // The name as UTF-8 on every system (a plain narrow path is read in the
    // ANSI code page on Windows).
    const fs::path file = out / fs::path(std::u8string(path.begin(), path.end()));
    server.route("/rel/" + std::string(path), 200, test::read_file(file));
  }
  // A 6-byte entry served as 64 MiB: only its size and one byte are read.
  server.stream("/rel/readme.txt", 64 << 20);
  server.start();

  for (std::uint64_t size : {kManifestByteCap, kManifestByteCap + 1}) {
    SCOPED_TRACE(size);
    std::string bytes = padded(size);
    std::string signature = test::signature_text(bytes);
    test::write_file(out / "manifest.json", bytes);
    test::write_file(out / "manifest.json.sig", signature);
    server.route("/rel/manifest.json", 200, bytes);
    server.route("/rel/manifest.json.sig", 200, signature);
    bool whole = size == kManifestByteCap;
    const std::string over =
        "qz-release: the manifest is longer than the 16777216 bytes the launcher reads at most, "
        "so the launcher would cut it\n";

    auto on_disk = tool({"verify", "--pubkey", test_public_key(), "--dir", out.string()});
    EXPECT_EQ(on_disk.exit_code, whole ? 0 : 1) << on_disk.err;
    EXPECT_EQ(on_disk.err.starts_with(over), !whole) << on_disk.err;

    auto served =
        tool({"verify", "--pubkey", test_public_key(), "--url", server.url("/rel/manifest.json")});
    EXPECT_EQ(served.exit_code, 1);
    EXPECT_EQ(served.err.starts_with(over), !whole) << served.err;
    if (whole) {
      EXPECT_EQ(served.err,
                "qz-release: download does not match the manifest: readme.txt (7 bytes, the "
                "manifest says 6)\n"
                "qz-release: 1 problem: a launcher with this key would not install this release\n");
    }
  }
}

}  // namespace
}  // namespace qz
