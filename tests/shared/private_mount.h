// A private mount for a test: a child process in a mount namespace of its own, with a tmpfs of a
// given size mounted where the test wants it (on /dev/shm: nothing reaches the machine's real
// shared memory; on a folder: a small disk that fills up). Nothing of it is seen outside.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace shmtest {

// Runs fn in a forked child in a mount namespace of its own, with a private tmpfs of `size` (a
// tmpfs size: "64m") mounted at `at` (on /dev/shm: nothing reaches the real one). What fn returns
// comes back ("" when all went as expected, else what did not); "S" when no private mount
// namespace can be had here.
inline std::string InPrivateTmpfs(const std::string& at, const std::string& size,
                                  const std::function<std::string()>& fn) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(pipefd[0]);
    std::string r;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      r = "S";
    } else {
      r = fn();
    }
    (void)!write(pipefd[1], r.data(), r.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string r;
  char chunk[512];
  ssize_t n;
  while ((n = read(pipefd[0], chunk, sizeof chunk)) > 0) r.append(chunk, static_cast<size_t>(n));
  close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace shmtest
