// The test support's POSIX side (Linux).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/proxy_environment.h"
#include "support/test_platform.h"
#include "support/test_support.h"

// Implements the test platform calls with POSIX functions: temporary directories, environment,
// file modes, child processes and loopback sockets. run_program prepares arguments and environment
// in the parent, forks, and lets the child redirect its streams to files in a temporary directory,
// which the parent reads once the child has ended. Failures are mostly recorded as test failures
// and execution goes on, while make_temp_directory throws.
extern char** environ;

namespace qz::test {
namespace fs = std::filesystem;

fs::path make_temp_directory() {
  std::string pattern = (fs::temp_directory_path() / "qz-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void set_env_var(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::FILE* open_file(const fs::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::optional<std::string> short_name(const fs::path&) {
  return std::nullopt;
}

void make_owner_only(const fs::path& path) {
  EXPECT_EQ(::chmod(path.c_str(), 0600), 0) << path;
}

bool others_may_access(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // The mask covers the group and other bits: 0640 leaves 040 and gives true, 0600 leaves 0 and
  // gives false.
  return (status.st_mode & 077) != 0;
}

bool can_change_access_of_existing_files(const fs::path&) {
  return true;
}

RunResult run_program(const fs::path& program, const RunOptions& options) {
  TempDir capture;
  fs::path out_path = capture / "out";
  fs::path err_path = capture / "err";

  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Taken only once argv_storage is complete: growing the vector could move its strings and leave
  // these pointers dangling.
  for (auto& arg : argv_storage)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child's environment is made here: the forked child of a process with
  // server threads may only make async-signal-safe calls (no allocation)
  // before exec.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The first equals sign ends the name, so "A=b=c" gives A the value "b=c".
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  // Test servers listen on loopback: no proxy from the caller's environment.
  for (const char* proxy : kProxyVariables) {
    // Erased before options.env is applied, so a test can still set a proxy for its program on
    // purpose.
    variables.erase(proxy);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : variables)
    env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_storage)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice. The caller sees setup failures as exit code 126 and a
    // failed execve as 127.
    if (out < 0 || err < 0) ::_exit(126);
    // A program under test never reads the test's terminal.
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The capture files are already open here, so neither the new directory nor the new user
    // affects them. A relative `program` is resolved against the new directory.
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    // The group changes first: once setuid has given up root, setgid would be refused. The user id
    // serves as the group id too.
    if (options.run_as && (::setgid(*options.run_as) != 0 || ::setuid(*options.run_as) != 0)) {
      ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, which is then repeated; `status` is only filled in when
  // waitpid succeeds.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  // A program that exits with 3 gives exit_code 3 and signal 0; one killed by SIGKILL gives
  // exit_code -1 and signal 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::string recording_game_script(const fs::path& record) {
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for "'" + string.
  std::string quoted = "'";
  // The quotes keep spaces in the path together, and the shell joins the quoted path and the .tmp
  // after it into one word.
  quoted += record.string();
  quoted += "'";
  std::string script = "#!/bin/sh\n";
  script += "{ printf '%s\\0' \"$(pwd)\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > ";
  script += quoted;
  script += ".tmp\nmv ";
  script += quoted;
  script += ".tmp ";
  script += quoted;
  script += "\n";
  return script;
}

LoopbackSocket::LoopbackSocket(bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socket_ = fd;
  EXPECT_GE(fd, 0);
  // The port stays 0, which asks the system for a free one; getsockname then reads back which it
  // chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  if (listening) {
    // The kernel completes connections into this queue by itself, so clients connect although
    // nothing calls accept.
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  port_ = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

std::string LoopbackSocket::url(std::string_view target) const {
  std::string url = "http://127.0.0.1:";
  url += std::to_string(port_);
  url += target;
  return url;
}

}  // namespace qz::test
