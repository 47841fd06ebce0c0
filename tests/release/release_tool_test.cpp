// qz-release as a program: keys (its own and openssl's), builds and their
// refusals, and verification of a release directory. The round trip with the
// real launcher and a web server is release_roundtrip.sh.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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
       {"dangling: not a regular file"}},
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

}  // namespace
}  // namespace qz
