// SPDX-License-Identifier: BSD-2-Clause
// Helpers every program-level test uses: whole-file reads and writes, the
// files of a tree, and
// running a program as a child with its output, standard input, limits and
// user under the test's control (scratch directories are in
// fixtures/helpers.h).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fixtures/helpers.h"

namespace ulvar_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes bytes to p, creating its parent directories; mode, when given,
// replaces the bits the umask leaves.
inline void spit(const fs::path& p, std::string_view bytes, std::optional<mode_t> mode = std::nullopt) {
    if (p.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
    }
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (mode) chmod(p.c_str(), *mode);
}

// Every entry below root by its relative path: files with their bytes,
// directories with a trailing slash and no bytes.  Empty when root does not
// exist.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> t;
    std::error_code ec;
    if (!fs::exists(root, ec)) return t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory())
            t[rel + "/"] = "";
        else
            t[rel] = e.is_regular_file() ? slurp(e.path()) : "";
    }
    return t;
}

// The repair report carries timings ("... in 0.002s", "... directories,
// 0.001s total"): each line cut there, so that two runs compare.
inline std::string without_times(const std::string& s) {
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t nl = s.find('\n', pos);
        const std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        size_t cut = line.find(" in ");
        if (cut == std::string::npos) cut = line.find(" directories, ");
        out += line.substr(0, cut) + "\n";
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// In a forked child: becomes exe with argv0 and args, or ends with status
// 127 when it cannot.
[[noreturn]] inline void exec_program(const std::string& exe, const std::string& argv0,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> strings{argv0};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

struct run_result {
    int status = -1;  // exit status, 128 + signal when killed, -1 when not started
    std::string out, err;
};

// One environment change: a value to set, or nullopt to remove the variable.
using env_change = std::pair<std::string, std::optional<std::string>>;

struct run_spec {
    std::vector<std::string> args;
    std::string exe = ULVAR_BINARY;
    std::string argv0 = "ulvar";
    std::string cwd;                  // empty: the test's own
    std::string input;                // standard input
    std::vector<env_change> env;
    std::optional<mode_t> umask_bits;  // none: the test's own
    long fsize_limit = -1;            // RLIMIT_FSIZE; SIGXFSZ is ignored so writes fail
    long nofile_limit = -1;           // RLIMIT_NOFILE
    long cpu_seconds = -1;            // RLIMIT_CPU, so a runaway child cannot hang the suite
    int timeout_seconds = 0;          // wall clock; the child is killed after it (0: none),
                                      // for faults that block rather than spin
    long address_space = -1;          // RLIMIT_AS in bytes: memory the child may map
    // Run as this user and group; applied only when the test runs as root
    // (an ordinary user is already bound by permission bits).
    std::optional<std::pair<uid_t, gid_t>> user;
};

inline void set_limit(int resource, long n) {
    if (n < 0) return;
    rlimit rl{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
    setrlimit(resource, &rl);
}

// The program as another user can execute it.  The build tree may lie in a
// directory that user cannot enter (a checkout in root's 0700 home, or in a
// mktemp -d folder), so the binary is copied once into a scratch directory
// everyone may enter, and that copy runs; it is removed when the test
// program ends.  Empty when the copy cannot be made.
inline std::string reachable_copy(const std::string& exe) {
    static scratch_dir dir("ulvar-exe", 0755);
    static std::vector<std::pair<std::string, std::string>> copies;
    for (const auto& [from, to] : copies)
        if (from == exe) return to;
    if (dir.path.empty()) return {};
    const fs::path to = dir / std::to_string(copies.size()) / fs::path(exe).filename();
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    chmod(to.parent_path().c_str(), 0755);
    if (ec || !fs::copy_file(exe, to, fs::copy_options::overwrite_existing, ec) || ec) return {};
    chmod(to.c_str(), 0755);
    copies.emplace_back(exe, to.string());
    return to.string();
}

// Whether this build runs under AddressSanitizer (GCC and Clang say so
// differently).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedAddressSpace = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedAddressSpace = true;
#else
inline constexpr bool kSanitizedAddressSpace = false;
#endif
#else
inline constexpr bool kSanitizedAddressSpace = false;
#endif

// Variables that change the program's behaviour are removed unless the run
// description sets them, so the tests do not depend on the caller's shell.
inline run_result run(const run_spec& spec) {
    run_result r;
    scratch_dir io("ulvar-run");
    if (io.path.empty()) return r;
    const bool other_user = spec.user && geteuid() == 0;
    const std::string exe = other_user ? reachable_copy(spec.exe) : spec.exe;
    if (exe.empty()) return r;
    spit(io / "in", spec.input);
    const std::string in_path = io / "in", out_path = io / "out", err_path = io / "err";
    const pid_t pid = fork();
    if (pid == 0) {
        for (const char* name :
             {"ULVAR_GPU", "ULVAR_GPU_DEVICE", "ULVAR_DIDIDEVEZ", "ULVAR_BIN", "ULVAR_THREADS"})
            unsetenv(name);
        for (const auto& [name, value] : spec.env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (spec.umask_bits) umask(*spec.umask_bits);
        if (spec.fsize_limit >= 0) signal(SIGXFSZ, SIG_IGN);
        set_limit(RLIMIT_FSIZE, spec.fsize_limit);
        set_limit(RLIMIT_NOFILE, spec.nofile_limit);
        set_limit(RLIMIT_CPU, spec.cpu_seconds);
        // AddressSanitizer reserves terabytes of shadow address space at
        // start-up, so under it an address-space limit only stops the child
        // from starting; the sanitizer run still checks what the child does,
        // the plain build checks that it does it within the limit.
        if (!kSanitizedAddressSpace) set_limit(RLIMIT_AS, spec.address_space);
        if (other_user && (setgid(spec.user->second) != 0 || setuid(spec.user->first) != 0))
            _exit(126);
        if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(126);
        exec_program(exe, spec.argv0, spec.args);
    }
    int ws = 0;
    if (pid > 0 && spec.timeout_seconds > 0) {
        // Poll, so that a child blocked forever (on a FIFO, say) is ended
        // and reported as killed instead of hanging the suite.
        for (long waited_ms = 0;; waited_ms += 20) {
            const pid_t w = waitpid(pid, &ws, WNOHANG);
            if (w == pid) break;
            if (w < 0) return r;
            if (waited_ms >= spec.timeout_seconds * 1000L) {
                kill(pid, SIGKILL);
                waitpid(pid, &ws, 0);
                break;
            }
            usleep(20000);
        }
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    } else if (pid > 0 && waitpid(pid, &ws, 0) == pid) {
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

// A shell command line run by /bin/sh in cwd, with $U naming the built
// program (for pipes and redirections between it and other commands).
inline run_spec shell_spec(const std::string& script, const std::string& cwd) {
    run_spec spec;
    spec.exe = "/bin/sh";
    spec.argv0 = "sh";
    spec.args = {"-c", script};
    spec.cwd = cwd;
    spec.env = {{"U", std::string(ULVAR_BINARY)}};
    return spec;
}

inline run_result run_shell(const std::string& script, const std::string& cwd, const std::string& input = "") {
    run_spec spec = shell_spec(script, cwd);
    spec.input = input;
    return run(spec);
}

}  // namespace ulvar_test
