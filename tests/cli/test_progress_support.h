// SPDX-License-Identifier: BSD-2-Clause
// The status line as a terminal receives it: running a command line with
// standard error on a pseudo-terminal, and reading the lines drawn back out
// of what arrived.  Shared by the progress tests and the user-facing ones.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace ptytest {

struct pty_run {
    int status = -1;       // exit status, -1 when it did not exit
    int signal = 0;        // the signal that ended it, 0 when none did
    std::string terminal;  // everything written to stderr, the terminal
    double seconds = 0;
};

// Runs a shell command line with standard error on a pseudo-terminal (100
// columns, raw, so that the bytes arrive as written), $U naming the built
// program, and standard output and input wherever the command line sends
// them (input /dev/null by default).
inline pty_run run_on_pty(const std::string& script, const std::string& cwd) {
    pty_run res;
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return res;
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDERR_FILENO);
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, STDIN_FILENO);
        close(master);
        close(slave);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        setenv("U", ULVAR_BINARY, 1);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(slave);
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            res.terminal.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO once the last writer has gone
    }
    close(master);
    int ws_status = 0;
    if (waitpid(pid, &ws_status, 0) == pid) {
        if (WIFEXITED(ws_status)) res.status = WEXITSTATUS(ws_status);
        if (WIFSIGNALED(ws_status)) res.signal = WTERMSIG(ws_status);
    }
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return res;
}

// The status lines drawn in a terminal transcript: the text after each
// "\r" up to the clear-to-end-of-line that ends it (an erase, "\r\033[K",
// draws nothing and is not a line).
inline std::vector<std::string> status_lines(const std::string& t) {
    std::vector<std::string> lines;
    for (size_t at = t.find('\r'); at != std::string::npos; at = t.find('\r', at + 1)) {
        size_t end = t.find("\033[K", at);
        if (end == std::string::npos) break;
        if (end > at + 1) lines.push_back(t.substr(at + 1, end - at - 1));
    }
    return lines;
}

}  // namespace ptytest
