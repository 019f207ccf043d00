/*
 * Starts the tool under test, collects what it prints and reports how it ended. The two blocking
 * runners build the argument arrays, fork, let drain read the child's output until it ends, and
 * only then reap the child with wait_for. start_process goes through posix_spawn instead and
 * leaves reaping to its caller. LockHolder forks a helper that keeps a file lock for as long as a
 * pipe stays open, and run_in_terminal_until_shown ties its release to the text a running tool
 * displays.
 */
#include "process.hpp"

#include "terminal.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zorv::test {
namespace {

// argv and envp arrays built before fork: the child may only make
// async-signal-safe calls, and a server thread runs in the test process.
struct ExecArgs {
  // Both arrays point into the strings of the Invocation, which must outlive this object and stay
  // unchanged. The null entry at the end of each is what execve and posix_spawn stop at.
  std::vector<char*> argv;
  std::vector<char*> envp;
  explicit ExecArgs(const Invocation& invocation) {
    for (const auto& a : invocation.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : invocation.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
};

// Runs in the forked child and never returns. Each failing step ends in its own status, 124 to
// 127, which the parent sees as the run's result. _exit skips exit handlers and stdio flushing,
// which would otherwise act on state copied from the test process.
[[noreturn]] void exec_child(const std::string& binary, const Invocation& invocation,
                             ExecArgs& exec) {
  // A child of forkpty already leads a session, and so its own group.
  if (invocation.own_process_group && ::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) {
    _exit(124);
  }
  if (invocation.run_as) {
    const auto id = static_cast<uid_t>(*invocation.run_as);
    // The user goes last: after setuid the process no longer has the privilege that setgroups and
    // setgid need. The same number serves as group and user.
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) _exit(125);
  }
  // Comes after the user change, so the new user must be able to enter the folder. A relative
  // `binary` is resolved from here.
  if (::chdir(invocation.cwd.c_str()) != 0) _exit(126);
  ::execve(binary.c_str(), exec.argv.data(), exec.envp.data());
  _exit(127);
}

// Waits for `pid` and fills in its exit status and peak memory.
void wait_for(pid_t pid, ProcessResult& result) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  // Exit code 3 gives 3; death by SIGTERM (15) gives 128 + 15 = 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peak_rss_kib = usage.ru_maxrss;
}

// A run that takes longer than this is stuck (a fault that makes the tool
// read its own output, say): it is killed, and the test sees status 137.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Reads the given descriptors until each reports end of file (or, for a
// pseudo-terminal, EIO once the other side is closed); kills `pid` when the
// limit passes first.
void drain(pid_t pid, std::vector<std::pair<int, std::string*>> sources,
           const std::function<void(const std::string&)>& on_output = {}) {
  // One deadline covers the whole drain, so output arriving in between does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (!sources.empty()) {
    // Rebuilt each round so that fds[i] and sources[i] describe the same descriptor after an
    // erase.
    std::vector<pollfd> fds;
    for (const auto& [fd, sink] : sources) fds.push_back({fd, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so 250 ms past the deadline becomes 0, not
    // -250.
    const int ready = ::poll(fds.data(), fds.size(), left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      // The descriptors belong to drain, which closes them on this path and at end of file. The
      // killed child is still unreaped; the caller's wait_for does that.
      for (const auto& source : sources) ::close(source.first);
      return;
    }
    // Goes from last to first: erasing entry i moves only later entries, which were already
    // handled, so lower indexes still match.
    for (std::size_t i = fds.size(); i-- > 0;) {
      // Tests for any event, not just POLLIN: a hang-up may come alone, and the read below turns
      // it into end of file or EIO.
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sources[i].second->append(buffer, static_cast<std::size_t>(n));
        // Passes the whole text so far, so a phrase split across two reads can still be found.
        if (on_output) on_output(*sources[i].second);
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

}  // namespace

ProcessResult run_process(const std::string& binary, const Invocation& invocation,
                          const std::function<void(int pid)>& while_running) {
  int out_pipe[2];
  int err_pipe[2];
  // dup2 clears close-on-exec on the copies at 1 and 2, so the tool keeps those but not the
  // original pipe ends.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  ExecArgs exec(invocation);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 ||
        ::dup2(err_pipe[1], 2) < 0) {
      _exit(126);
    }
    exec_child(binary, invocation, exec);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now; while one stayed open, drain would never see end of
  // file.
  if (while_running) while_running(pid);
  ProcessResult result;
  // Reading comes before waiting, because a child blocked on a full pipe would never exit.
  drain(pid, {{out_pipe[0], &result.out}, {err_pipe[0], &result.err}});
  wait_for(pid, result);
  return result;
}

ProcessResult run_in_terminal(const std::string& binary, const Invocation& invocation,
                              unsigned short columns,
                              const std::function<void(const std::string&)>& on_output) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  ExecArgs exec(invocation);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) exec_child(binary, invocation, exec);
  ProcessResult result;
  drain(pid, {{master, &result.out}}, on_output);
  wait_for(pid, result);
  return result;
}

int start_process(const std::string& binary, const Invocation& invocation, Streams streams) {
  if (invocation.run_as) throw std::logic_error("start_process: run_as is for run_process");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::pair<int, int> wiring[] = {{streams.in, STDIN_FILENO},
                                        {streams.out, STDOUT_FILENO},
                                        {streams.err, STDERR_FILENO}};
  for (const auto& [fd, target] : wiring) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addchdir_np(&actions, invocation.cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  // exec resets caught signals by itself but keeps ignored ones ignored, hence the explicit full
  // set.
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (invocation.own_process_group) {
    // Group 0 means a new group whose id is the child's own process id.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  ExecArgs exec(invocation);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, &attributes, exec.argv.data(),
                             exec.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) throw std::runtime_error("posix_spawn " + binary + ": " + std::strerror(rc));
  return pid;
}

std::vector<std::string> inherited_environment(const std::vector<std::string>& overrides) {
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // With the override "HOME=/x", an inherited "HOME=/root" is dropped here and the override is
    // appended below. Names are compared whole, so "HOMEDIR=..." stays.
    for (const auto& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

LockHolder::LockHolder(const std::filesystem::path& path) {
  // Close-on-exec: a tool started meanwhile must not keep the holder alive.
  int locked[2];
  int go[2];
  if (::pipe2(locked, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child drops its copy of the write end first; otherwise its own read on that pipe would
  // never end.
  if (pid == 0) {
    ::close(go[1]);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // flock blocks while another process holds a conflicting lock, so the answer, and with it the
    // constructor, waits until then.
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)::write(locked[1], &ok, 1);
    char end;
    (void)::read(go[0], &end, 1);  // until the pipe closes
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(go[0]);
  pid_ = pid;
  release_ = go[1];
  char ok = 0;
  // A helper that dies without answering gives end of file, which counts as not held.
  const bool held = ::read(locked[0], &ok, 1) == 1 && ok == 'y';
  ::close(locked[0]);
  if (!held) {
    // The destructor does not run when a constructor throws, so the helper is reaped here.
    release();
    throw std::runtime_error("no lock on " + path.string());
  }
}

void LockHolder::release() {
  // Makes a second call, such as the destructor's after an explicit release, do nothing.
  if (pid_ < 0) return;
  ::close(release_);
  // Closing the pipe only tells the helper to exit; waiting for it ensures that its descriptor,
  // and so the lock, is gone on return.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

ProcessResult run_in_terminal_until_shown(const std::string& binary, const Invocation& invocation,
                                          unsigned short columns, const std::string& waiting,
                                          LockHolder& holder, bool& shown) {
  shown = false;
  return run_in_terminal(binary, invocation, columns, [&](const std::string& so_far) {
    // Later output still contains the text, so the flag keeps this to the first match.
    if (!shown && so_far.find(waiting) != std::string::npos) {
      shown = true;
      holder.release();
    }
  });
}

std::vector<std::string> screen_rows(const std::string& bytes, unsigned short columns) {
  return drm::test::terminal_rows(bytes, columns);
}

}  // namespace zorv::test
