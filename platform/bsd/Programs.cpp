/*
 * Runs host programs for Mac code: paths arrive in Mac form and are turned into host paths before
 * execv or posix_spawn. execl collects its variadic arguments and hands them to execv.
 * StartProgram builds the child's environment from environ, letting setEnv entries override
 * same-named variables, resets signal state, and can put the child in its own process group.
 * WaitForProgram reaps the child and decodes its status, and RunProgram chains the two.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>

#include "platform/BSD.h"
#include "platform/SysRoot.h"

// environ is read directly, so the child inherits the current environment, including any changes
// made by setenv.
extern char** environ;

namespace bsd {

int execv(const char* path, char* const argv[]) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  // On success ::execv does not return. On failure its -1 and errno pass straight through.
  return ::execv(platform::MacToHost(path).c_str(), argv);
}

int execl(const char* path, const char* arg0, ...) {
  // arg0 is stored even when null. In that case argv holds only the terminator, and no further
  // arguments are read.
  std::vector<char*> argv{const_cast<char*>(arg0)};
  if (arg0) {
    va_list args;
    va_start(args, arg0);
    while (const char* a = va_arg(args, const char*)) argv.push_back(const_cast<char*>(a));
    va_end(args);
  }
  argv.push_back(nullptr);
  return execv(path, argv.data());
}

// WEXITSTATUS yields 0..255. The cast to signed char maps 255 to -1 and 128 to -128.
int SignedExitStatus(int waitStatus) { return static_cast<signed char>(WEXITSTATUS(waitStatus) & 0xFF); }

pid_t StartProgram(const std::string& path, const std::vector<std::string>& argv,
                   const std::vector<std::string>& setEnv, int stdoutFd, bool ownGroup) {
  std::string host = platform::MacToHost(path);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env;
  // An inherited variable is dropped when any setEnv entry has the same name, meaning the text
  // before '='. For example, setEnv {"PATH=/x"} replaces the inherited PATH, and the appended
  // entries follow the kept ones.
  for (char** e = environ; e && *e; ++e) {
    std::string var = *e;
    std::string name = var.substr(0, var.find('='));
    bool replaced = false;
    for (const auto& s : setEnv)
      if (s.substr(0, s.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(var);
  }
  env.insert(env.end(), setEnv.begin(), setEnv.end());
  std::vector<char*> envp;
  // envp points into `env`'s strings, which are not modified or resized before posix_spawn
  // returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with no blocked signals and default handlers, whatever this thread uses.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // With SETPGROUP, group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With a negative descriptor, the child inherits stdout unchanged.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  pid_t pid = -1;
  int err = posix_spawn(&pid, host.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error instead of setting errno, so the value is copied into errno for
  // callers.
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

ProgramResult WaitForProgram(pid_t pid) {
  ProgramResult result;
  int status = 0;
  pid_t r;
  // waitpid is retried after an interruption by a signal. Any other failure, such as ECHILD, is
  // stored in startError.
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    result.startError = errno;
    return result;
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.status = SignedExitStatus(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& argv,
                         const std::vector<std::string>& setEnv) {
  // The remaining StartProgram parameters take their declared defaults.
  pid_t pid = StartProgram(path, argv, setEnv);
  if (pid < 0) {
    ProgramResult result;
    result.startError = errno;
    return result;
  }
  return WaitForProgram(pid);
}

}  // namespace bsd
