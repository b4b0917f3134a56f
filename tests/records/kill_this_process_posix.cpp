/*
 * Ends, restarts and disturbs the running test process through POSIX calls and Linux's /proc.
 * RunThisProgram forks, executes the same binary with new arguments and waits, so a child ended by
 * KillThisProcess comes back as kKilled. BreakWritesTo finds descriptors by the path they link to
 * and redirects them.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "records_support.h"

namespace recordstest {

void KillThisProcess() {
    raise(SIGKILL);
    std::abort();  // not reached: SIGKILL cannot be caught
}

int RunThisProgram(const std::vector<std::string>& args) {
    std::vector<std::string> words{"/proc/self/exe"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? kKilled : -2;
    return WEXITSTATUS(status);
}

bool BreakWritesTo(const std::string& path) {
    bool found = false;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[4096];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
        if (n <= 0 || std::string(link, std::size_t(n)) != path) continue;
        const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // dup2 keeps the descriptor's number, so its holder goes on using it, but writes now fail
        // because the target is open for reading only.
        found = dup2(readOnly, fd) == fd || found;
        close(readOnly);
    }
    return found;
}

}  // namespace recordstest
