// Runs a program as a child process with a chosen argv[0], working
// directory and environment changes, and collects its output and status.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cli_test {

struct proc_result {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// One environment change: a value to set, or nullopt to remove the variable.
using env_change = std::pair<std::string, std::optional<std::string>>;

struct proc_spec {
    std::string exe = ULVAR_BINARY;
    std::optional<std::string> argv0;  // default: exe
    std::vector<std::string> args;
    std::vector<env_change> env;
    std::string cwd;  // empty: inherit
};

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    chmod(path.c_str(), mode);
}

// A fresh directory below TMPDIR (or /tmp), removed by the destructor.
struct temp_dir {
    std::string path;
    temp_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/ulvar-cli-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

// Variables that would change the program's behaviour are removed unless the
// spec of the run sets them, so the tests do not depend on the caller's shell.
inline proc_result run(const proc_spec& spec) {
    temp_dir io;
    std::string out_path = io.path + "/out", err_path = io.path + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        for (const char* name : {"ULVAR_GPU", "ULVAR_GPU_DEVICE", "ULVAR_DIDIDEVEZ", "ULVAR_BIN"})
            unsetenv(name);
        for (const auto& [name, value] : spec.env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<std::string> strings;
        strings.push_back(spec.argv0 ? *spec.argv0 : spec.exe);
        strings.insert(strings.end(), spec.args.begin(), spec.args.end());
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(spec.exe.c_str(), argv.data());
        _exit(127);
    }
    proc_result r;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

inline proc_result run_ulvar(std::vector<std::string> args, std::vector<env_change> env = {}) {
    proc_spec spec;
    spec.args = std::move(args);
    spec.env = std::move(env);
    return run(spec);
}

}  // namespace cli_test
