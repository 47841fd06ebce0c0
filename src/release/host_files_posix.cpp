// Linux implementation of host_files.h.
#include "release/host_files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qz::release::host {
namespace fs = std::filesystem;

namespace {

OsError last_error() {
  return os::error_from_code(errno);
}

}  // namespace

bool already_exists(const OsError& error) {
  return error.code == EEXIST;
}

OsResult<SecretFile> read_secret_file(const fs::path& path, std::size_t limit) {
  // Never waits on a FIFO or a device: anything but a regular file is
  // refused before a read, and named as what it is.
  auto opened = os::ReadFile::open_regular(path);
  if (!opened) {
    if (auto info = os::file_info(path); info && !info->is_regular) return SecretFile{};
    return std::unexpected(opened.error());
  }
  struct stat st {};
  if (::fstat(static_cast<int>(opened->native_handle()), &st) != 0) {
    return std::unexpected(last_error());
  }
  SecretFile file;
  file.regular = true;
  if ((st.st_mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %03o", static_cast<unsigned>(st.st_mode & 0777));
    file.shared_access = mode;
  }
  auto bytes = read_secret_bytes(*opened, limit);
  if (!bytes) return std::unexpected(bytes.error());
  file.bytes = std::move(*bytes);
  return file;
}

OsResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

OsResult<void> create_new_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(last_error());
  return {};
}

std::string owner_only_command(const std::string& name) {
  return "chmod 600 " + name;
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

namespace {

constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// The handler only writes the signal's number into a pipe (write is
// async-signal-safe); a thread of its own reads it and removes the
// directory with ordinary code, whichever thread the signal interrupted and
// whatever it was doing (a copy, a fetch, a wait).
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int signal) {
  const int saved = errno;
  auto number = static_cast<unsigned char>(signal);
  (void)::write(stop_pipe[1], &number, 1);  // a full pipe already holds a stop
  errno = saved;
}

[[noreturn]] void watch_stop_signals() {
  unsigned char number = 0;
  while (::read(stop_pipe[0], &number, 1) != 1) {
  }
  remove_stopped_build();
  // Ended by the signal itself, so that the caller (a shell, a CI runner)
  // sees an interrupted build, not a failed one.
  ::signal(number, SIG_DFL);
  ::raise(number);
  std::_Exit(128 + number);
}

}  // namespace

void start_watching_stops() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;  // then a stop leaves the directory
  std::thread(watch_stop_signals).detach();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kStopSignals)
    ::sigaction(signal, &action, nullptr);
}

std::uint64_t current_process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

bool process_is_running(std::uint64_t id) {
  if (id == 0 || id > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // EPERM: it runs, under another user.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

std::string process_place() {
  // The PID namespace by the identity of its /proc entry: every process in
  // one namespace sees the same, and no process outside it does.
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) != 0) return "";
  std::string place = "uid " + std::to_string(::geteuid()) + ", pid namespace " +
                      std::to_string(ns.st_dev) + ":" + std::to_string(ns.st_ino);
  // Machines on one network file system: the host name and the system's
  // machine id (a copied system image may share one of them).
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) place += ", host " + std::string(host);
  if (auto id = os::read_regular_file("/etc/machine-id", 4096)) place += ", machine " + *id;
  return place;
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

namespace {

// Longer than any passphrase that is kept (the caller refuses it), so that
// an overlong one is seen as such.
constexpr std::size_t kTerminalLineLimit = 4096;

// The terminal while a passphrase is typed, for the signal handlers below:
// set before they are installed, read only by them.
termios prompt_saved{};
termios prompt_quiet{};
const std::string* prompt_text = nullptr;

constexpr std::array kPromptSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
std::array<struct sigaction, kPromptSignals.size()> prompt_previous{};

// A stop at the prompt must not leave the terminal without echo: the shell
// and everything typed after would be invisible. Only async-signal-safe
// calls (tcsetattr, sigaction, raise, write).
void on_prompt_signal(int signal) {
  const int saved_errno = errno;
  if (signal == SIGCONT) {
    // Continued after Ctrl-Z (or a kill -STOP): echo off again, and the
    // prompt again, since the shell has written over it.
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &prompt_quiet);  // as before the stop
    (void)::write(STDERR_FILENO, "\n", 1);
    (void)::write(STDERR_FILENO, prompt_text->data(), prompt_text->size());
    errno = saved_errno;
    return;
  }
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &prompt_saved);  // nothing better to do
  if (signal == SIGTSTP) {
    // Stopped as Ctrl-Z stops, by the default action (which the system
    // skips for a group that no shell could continue).
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    ::sigemptyset(&stop.sa_mask);
    struct sigaction ours {};
    (void)::sigaction(SIGTSTP, &stop, &ours);
    sigset_t unblock;
    ::sigemptyset(&unblock);
    ::sigaddset(&unblock, SIGTSTP);
    (void)::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    (void)::raise(SIGTSTP);
    (void)::sigaction(SIGTSTP, &ours, nullptr);
    // Continued, or never stopped: the passphrase is still being typed.
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &prompt_quiet);  // as before the stop
    errno = saved_errno;
    return;
  }
  // Whatever the process did on this signal before (end, or remove a
  // build's directory and end) it does now, once this handler returns.
  for (std::size_t i = 0; i < kPromptSignals.size(); ++i) {
    if (kPromptSignals[i] == signal) (void)::sigaction(signal, &prompt_previous[i], nullptr);
  }
  (void)::raise(signal);
  errno = saved_errno;
}

// Installs on_prompt_signal while it lives; the previous handlers after.
class PromptSignals {
 public:
  PromptSignals() {
    struct sigaction action {};
    action.sa_handler = on_prompt_signal;
    ::sigemptyset(&action.sa_mask);
    for (int signal : kPromptSignals)
      ::sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kPromptSignals.size(); ++i)
      (void)::sigaction(kPromptSignals[i], &action, &prompt_previous[i]);  // cannot fail here
  }
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;
  ~PromptSignals() {
    for (std::size_t i = 0; i < kPromptSignals.size(); ++i)
      (void)::sigaction(kPromptSignals[i], &prompt_previous[i], nullptr);  // as above
  }
};

}  // namespace

OsResult<SecretBytes> read_terminal_line_unechoed(const std::string& prompt) {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::unexpected(last_error());
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  prompt_saved = saved;
  prompt_quiet = quiet;
  prompt_text = &prompt;
  std::optional<PromptSignals> restoring(std::in_place);
  // Echo off before the prompt: TCSAFLUSH drops what was typed before it
  // shows, so nothing typed in answer to it is lost.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return std::unexpected(last_error());
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  // Byte by byte, so that nothing after the line is taken from the terminal.
  SecretBytes line(kTerminalLineLimit + 1);
  std::size_t size = 0;
  OsResult<void> result;
  for (;;) {
    std::byte byte{};
    ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = std::unexpected(last_error());
      break;
    }
    if (got == 0 || byte == std::byte{'\n'}) break;
    if (size < line.span().size()) line.span()[size++] = byte;
  }
  // The terminal as it was, whatever happened; the handlers go first, so
  // that none turns echo off again.
  restoring.reset();
  (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);  // nothing better to do if this fails
  if (!result) return std::unexpected(result.error());
  if (size > 0 && line.span()[size - 1] == std::byte{'\r'}) --size;
  line.shrink(size);
  return line;
}

}  // namespace qz::release::host
