// qz-release as a program: keys (its own and openssl's), builds and their
// refusals, and verification of a release directory. The round trip with the
// real launcher and a web server is release_roundtrip.sh. The same tests run
// qz-release.exe under Wine, all but what needs a POSIX system (the openssl
// and sh programs, mode bits, FIFOs, terminals, links and names Windows
// cannot hold).
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "update/manifest.h"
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
       {"dangling: not a regular file"}},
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

}  // namespace
}  // namespace qz
