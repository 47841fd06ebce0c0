// qz-release as a program: keys (its own and openssl's), builds and their
// refusals, and verification of a release directory. The round trip with the
// real launcher and a web server is release_roundtrip.sh.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"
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

// The fixture key as the owner-only file the tool insists on.
fs::path test_key(const test::TempDir& dir) {
  fs::path key = dir / "test_release.pem";
  fs::copy_file(fs::path(QZ_TEST_FIXTURES) / "keys/test_release.pem", key);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  return key;
}

// A small game folder.
fs::path game_folder(const test::TempDir& dir) {
  fs::path game = dir / "game";
  test::write_file(game / "bin/game.exe", "#!/bin/sh\nexit 0\n", true);
  test::write_file(game / "data/level 1.map", "level one\n");
  test::write_file(game / "data/Ünïcode.txt", "names are UTF-8\n");
  test::write_file(game / "readme.txt", "hello\n");
  return game;
}

std::vector<std::string> build_args(const fs::path& from, const fs::path& key, const fs::path& out,
                                    std::string version = "1.0") {
  return {"build",        "--from", from.string(), "--version", version,     "--game",
          "bin/game.exe", "--key",  key.string(),  "--out",     out.string()};
}

std::string all_output(const test::RunResult& result) {
  return result.out + result.err;
}

// ---- keys -----------------------------------------------------------------

TEST(ReleaseKeys, KeygenWritesAnOwnerOnlyKeyThatOpensslReadsAndNeverOverwrites) {
  test::TempDir dir;
  fs::path key = dir / "release.pem";
  auto made = tool({"keygen", "--out", key.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(mode_of(key), 0600u);
  ASSERT_EQ(made.out.size(), 65u) << made.out;
  EXPECT_EQ(made.out.find_first_not_of("0123456789abcdef"), 64u);

  // The standard tools read it, and agree on the public key.
  auto raw = shell("openssl pkey -in '" + key.string() +
                   "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(raw.out + "\n", made.out);
  EXPECT_EQ(tool({"pubkey", "--key", key.string()}).out, made.out);

  // The secret half appears in no output.
  auto secret = shell("openssl pkey -in '" + key.string() +
                      "' -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
  ASSERT_EQ(secret.out.size(), 64u);
  EXPECT_EQ(all_output(made).find(secret.out), std::string::npos);

  std::string before = test::read_file(key);
  auto again = tool({"keygen", "--out", key.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "qz-release: " + key.string() + " already exists; a key file is never overwritten\n");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(test::read_file(key), before);
}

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

TEST(ReleaseKeys, AnEncryptedKeyTakesItsPassphraseFromTheEnvironmentOnly) {
  test::TempDir dir;
  fs::path key = dir / "encrypted.pem";
  ASSERT_EQ(shell("umask 077 && openssl genpkey -algorithm ed25519 -aes-256-cbc -pass pass:s3cret "
                  "-out '" +
                  key.string() + "'")
                .exit_code,
            0);
  auto expected = shell("openssl pkey -in '" + key.string() +
                        "' -passin pass:s3cret -pubout -outform DER | tail -c 32 | od -An -tx1 | "
                        "tr -d ' \\n'");

  auto without = tool({"pubkey", "--key", key.string()});
  EXPECT_EQ(without.exit_code, 1);
  EXPECT_EQ(without.err, "qz-release: key file " + key.string() +
                             " is encrypted: put its passphrase in QZ_RELEASE_KEY_PASSPHRASE\n");
  auto wrong = tool({"pubkey", "--key", key.string()}, {{kPassphraseVariable, "nope"}});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err, "qz-release: cannot decrypt key file " + key.string() +
                           ": wrong passphrase in QZ_RELEASE_KEY_PASSPHRASE, or a damaged file\n");
  auto right = tool({"pubkey", "--key", key.string()}, {{kPassphraseVariable, "s3cret"}});
  EXPECT_EQ(right.exit_code, 0) << right.err;
  EXPECT_EQ(right.out, expected.out + "\n");

  // keygen encrypts when the variable is set.
  fs::path made = dir / "made.pem";
  auto generated = tool({"keygen", "--out", made.string()}, {{kPassphraseVariable, "other"}});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  EXPECT_NE(test::read_file(made).find("ENCRYPTED"), std::string::npos);
  EXPECT_EQ(tool({"pubkey", "--key", made.string()}, {{kPassphraseVariable, "other"}}).out,
            generated.out);
}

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
    EXPECT_EQ(test::read_file(dir / "a" / name), test::read_file(dir / "b" / name)) << name;
  }
  EXPECT_EQ(mode_of(dir / "a/bin/game.exe") & 0100, 0100u);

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
      {"game not among the files",
       noop,
       [](const fs::path&, const fs::path& game, const fs::path& key, const fs::path& out) {
         auto args = build_args(game, key, out);
         args[6] = "bin/Game.exe";
         return args;
       },
       {"the game bin/Game.exe is not among the files of {dir}/game (there is bin/game.exe; "
        "paths are matched with letter case)"}},
      {"key file with loose permissions",
       [](const fs::path& dir, const fs::path&) {
         fs::permissions(dir / "test_release.pem", fs::perms::group_read, fs::perm_options::add);
       },
       default_args,
       {"key file {dir}/test_release.pem may be read or changed by others (mode 640); make it "
        "owner-only: chmod 600 {dir}/test_release.pem"}},
      {"key file of the wrong form",
       [](const fs::path& dir, const fs::path&) {
         test::write_file(dir / "test_release.pem", "d0381550c0af26219ec391e85ceb25ca\n");
       },
       default_args,
       {"key file {dir}/test_release.pem is not a private key in PEM form (make one with "
        "qz-release keygen or openssl genpkey -algorithm ed25519)"}},
      {"a key of another algorithm",
       [](const fs::path& dir, const fs::path&) {
         fs::remove(dir / "test_release.pem");
         shell(
             "umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
             (dir / "test_release.pem").string() + "'");
       },
       default_args,
       {"key file {dir}/test_release.pem holds a key of type EC, not Ed25519"}},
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
    for (const auto& line : c.lines)
      expected += "qz-release: " + replace_all(line, "{dir}", dir.path().string()) + "\n";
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
  // The key, when not {dir}/test_release.pem.
  std::optional<std::string> key = std::nullopt;
};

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
  };

  const std::string private_key =
      test::read_file(fs::path(QZ_TEST_FIXTURES) / "keys/test_release.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path key = test_key(dir);
    fs::path game = game_folder(dir);
    c.setup(dir.path(), game);
    if (c.key) key = replace_all(*c.key, "{game}", game.string());
    fs::path out = dir / "out";
    auto args = build_args(c.from.value_or(game), key, out);
    auto result = tool(args, {{"CI_TOKEN", secret}});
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

// A folder or version that a player's Windows cannot hold: what build says
// of it, and what verify says of a release that holds it anyway.
struct Unholdable {
  std::string name;
  // Files added to the game folder, path and content.
  std::vector<std::pair<std::string, std::string>> files;
  std::string version = "1.0";
  // The line build prints, and verify too.
  std::string line;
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
      {"the installed record",
       {{"installed.json", "x"}},
       "1.0",
       "installed.json: installed.json is the name of the launcher's own file"},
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
    EXPECT_EQ(verified.err, "qz-release: " + c.line +
                                "\nqz-release: 1 problem: a launcher with this key would not "
                                "install this release\n");
  }
}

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
  for (const std::string& name : {".out.partial-" + dead, ".out.partial-" + alive,
                                  ".other.partial-" + dead, ".out.partial-x" + dead}) {
    test::write_file(dir / name / "data/x", "left over\n");
  }
  auto built = tool(build_args(game_folder(dir), test_key(dir), dir / "out"));
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_FALSE(fs::exists(dir / (".out.partial-" + dead)));
  // A build that runs, another release's and what is not a process id stay.
  EXPECT_TRUE(fs::exists(dir / (".out.partial-" + alive)));
  EXPECT_TRUE(fs::exists(dir / (".other.partial-" + dead)));
  EXPECT_TRUE(fs::exists(dir / (".out.partial-x" + dead)));
}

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
  fs::remove(out / "data/Ünïcode.txt");

  auto result = tool({"verify", "--pubkey", test_public_key(), "--dir", out.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "qz-release: download does not match the manifest: data/level 1.map (18 bytes, the "
            "manifest says 10)\n"
            "qz-release: cannot read data/Ünïcode.txt: No such file or directory (os error 2)\n"
            "qz-release: download does not match the manifest: readme.txt (the SHA-256 digest "
            "differs)\n"
            "qz-release: 3 problems: a launcher with this key would not install this release\n");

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
  for (const char* path : {"bin/game.exe", "data/level 1.map", "data/Ünïcode.txt"}) {
    server.route(std::string("/rel/") + path, 200, test::read_file(out / path));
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
