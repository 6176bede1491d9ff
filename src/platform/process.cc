/*
 * Starts a child process with posix_spawnp, waits for it and turns its wait status into an Error;
 * it also reads the host name. RunProgram blocks the calling thread until the child ends, with no
 * time limit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kestrava {

Error RunProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_strings, which must not grow or go away before the spawn call.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

  // The service blocks SIGINT and SIGTERM for its signal watcher; the child
  // must start with the usual dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // The signal mask and ignored signals are inherited across exec, so both are reset; the
  // attributes take effect only with the two flags set below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error code and does not report it through errno.
  if (rc != 0) return Error::FromErrno("exec: \"" + program + "\"", rc);

  int status;
  // A signal handled by this thread can interrupt the wait; giving up then would leave the child
  // unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno("wait", errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    // Null for a signal number without a description; the number is shown then.
    const char* name = sigdescr_np(WTERMSIG(status));
    return Error(std::string("signal: ") +
                 (name ? name : std::to_string(WTERMSIG(status)).c_str()));
  }
  return Error("unexpected wait status " + std::to_string(status));
}

std::string HostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return {};
  // A name cut to fit the buffer may come without a terminating NUL.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

}  // namespace kestrava
