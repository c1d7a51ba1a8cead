// SPDX-License-Identifier: BSD-2-Clause
// main: the program name, the "ratio" hand-off, the environment and the
// option scan; the usage text is in cli/usage.cpp, the GPU set-up and the
// dispatch to exactly one mode in cli/dispatch.cpp.
#include "cli/ulvar.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bch/bch.h"
#include "bch/bch_cuda_stub.h"
#include "cli/create.h"
#include "cli/dispatch.h"
#include "cli/input_walk.h"
#include "cli/ratio.h"
#include "cli/reporter.h"
#include "cli/output.h"
#include "cli/stream_tail.h"
#include "cli/usage.h"
#include "core/entry_codec.h"
#include "core/progress.h"
#include "core/recovery.h"
#include "core/solid.h"
#include "core/temp_files.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/selectors.h"
#include "core/workers.h"
#include "repair/ordered_workers.h"

#include <sys/stat.h>
#include <unistd.h>

#ifndef ULVAR_VERSION
#error "ULVAR_VERSION must be defined by the build (the project version)"
#endif

namespace {

// ---- number readings -------------------------------------------------------
//
// Three readings are used on the command line and in the environment:
//   lenient: blanks, one sign, digits; whatever follows is ignored; no digits
//            reads 0 (levels, where "-ecc" must read 0 rather than fail);
//   strict:  the same, but nothing may follow the digits; "" reads 0 (years,
//            device indices, polynomial ids, where a typo must not pass);
//   real:    a decimal floating-point prefix, 0 when there is none.

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Reads blanks, one sign and a run of digits of the base.  *end is left just
// after the digits, or at text itself when there are none.  Huge values
// saturate: every caller range-checks, so saturation keeps "out of range"
// without the undefined behaviour of an overflow.
long long read_integer(const char* text, int base, const char** end) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    const char* digits = p;
    long long value = 0;
    for (; digit_value(*p) < base; ++p) {
        int d = digit_value(*p);
        value = value > (LLONG_MAX - d) / base ? LLONG_MAX : value * base + d;
    }
    if (p == digits) {
        *end = text;
        return 0;
    }
    *end = p;
    return negative ? -value : value;
}

long long read_lenient(const char* text) {
    const char* end;
    return read_integer(text, 10, &end);
}

// True when the whole text is one number of the base (the empty text reads 0).
bool read_strict(const char* text, int base, long long* value) {
    const char* end;
    long long v = read_integer(text, base, &end);
    if (*end != '\0') return false;
    *value = v;
    return true;
}

// A decimal floating-point number at the start of the text (leading blanks,
// a sign, digits with an optional fraction and exponent); the rest is
// ignored and a text without such a number reads 0.  strtod alone would also
// take hexadecimal floats, "inf" and "nan", which are no decimal numbers.
double read_real(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    const char* start = p;
    if (*p == '+' || *p == '-') p++;
    const char* mantissa = p;
    while (std::isdigit(static_cast<unsigned char>(*p))) p++;
    bool digits = p > mantissa;
    if (*p == '.') {
        const char* frac = ++p;
        while (std::isdigit(static_cast<unsigned char>(*p))) p++;
        digits = digits || p > frac;
    }
    if (!digits) return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') q++;
        const char* exp_digits = q;
        while (std::isdigit(static_cast<unsigned char>(*q))) q++;
        if (q > exp_digits) p = q;
    }
    std::string number(start, p);
    return std::strtod(number.c_str(), nullptr);
}

// ---- option matching -------------------------------------------------------

bool is(const char* arg, const char* form) { return std::strcmp(arg, form) == 0; }

// The value of a "form=" argument (the text after the prefix), or null.
const char* after_prefix(const char* arg, const char* prefix) {
    size_t n = std::strlen(prefix);
    return std::strncmp(arg, prefix, n) == 0 ? arg + n : nullptr;
}

int error1(const char* fmt) {
    std::fprintf(stderr, fmt, ulvar_progname);
    return ULVAR_EXIT_USAGE;
}

int error2(const char* fmt, const char* value) {
    std::fprintf(stderr, fmt, ulvar_progname, value);
    return ULVAR_EXIT_USAGE;
}

// Polynomial id: "0x"/"0X" prefix = hex; any hex letter = hex; else decimal.
// So "003a" and "58" are the same code, while "0052" is decimal 52.
const bch_poly* read_poly_id(const char* text) {
    if (*text == '\0') return nullptr;
    long long id = 0;
    bool ok;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        ok = text[2] != '\0' && read_strict(text + 2, 16, &id);
    } else {
        bool hex = false;
        for (const char* p = text; *p; ++p)
            if ((*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')) hex = true;
        ok = read_strict(text, hex ? 16 : 10, &id);
    }
    if (!ok || id < 0 || id > 0xffff) return nullptr;
    return bch_poly_by_id(static_cast<unsigned>(id));
}

int list_gpu_devices() {
    int n = bch_gpu_device_count();
    if (n < 1) {
        std::printf("no CUDA devices (CPU fallback)\n");
        return ULVAR_EXIT_OK;
    }
    for (int i = 0; i < n; ++i) {
        char name[128] = {0};
        int major = 0, minor = 0;
        uint64_t mem = 0;
        if (bch_gpu_device_info(i, name, sizeof name, &major, &minor, &mem) != 0) {
            std::printf("device %d: (unavailable)\n", i);
        } else {
            name[sizeof name - 1] = '\0';
            std::printf("device %d: %s (sm_%d%d, %zu MiB)\n", i, name, major, minor,
                        static_cast<size_t>(mem >> 20));
        }
    }
    return ULVAR_EXIT_OK;
}

// ULVAR_GPU and ULVAR_GPU_DEVICE; returns -1 to go on, else the exit status.
int read_environment(cli_options* o) {
    if (const char* g = std::getenv("ULVAR_GPU")) {
        if (is(g, "gpu") || is(g, "force") || is(g, "1"))
            o->gpu_mode = BCH_GPU_ON;
        else if (is(g, "cpu") || is(g, "0"))
            o->gpu_mode = BCH_GPU_OFF;
        else if (is(g, "auto"))
            o->gpu_mode = BCH_GPU_AUTO;
        else
            return error2("%s: bad ULVAR_GPU '%s' (want auto|gpu|cpu)\n", g);
    }
    bool bad_threads = false;
    o->threads = ulvar_threads_from_env(&bad_threads);
    if (bad_threads)
        return error2("%s: bad ULVAR_THREADS '%s' (want 0..4096, 0 = all cores)\n",
                      std::getenv("ULVAR_THREADS"));
    const char* d = std::getenv("ULVAR_GPU_DEVICE");
    if (d && *d) {
        long long v;
        if (!read_strict(d, 10, &v) || v < 0 || v > 1024)
            return error2("%s: bad ULVAR_GPU_DEVICE '%s'\n", d);
        o->gpu_device = static_cast<int>(v);
        // A device named in the environment asks for the GPU, but an explicit
        // ULVAR_GPU=cpu is the stronger statement and stays.
        if (o->gpu_mode == BCH_GPU_AUTO) o->gpu_mode = BCH_GPU_ON;
    }
    return -1;
}

int set_date(const char* value, int end_of_day, int64_t* field, const char* bad_fmt) {
    int64_t seconds;
    if (parse_date(value, end_of_day, &seconds) != 0) return error2(bad_fmt, value);
    *field = seconds;
    return -1;
}

int set_year(const char* value, cli_options* o) {
    long long y;
    if (!read_strict(value, 10, &y) || y < 1970 || y > 9999)
        return error2("%s: bad -year '%s' (want a year, e.g. 2024)\n", value);
    o->dates.year = static_cast<uint32_t>(y);
    return -1;
}

int set_gpu_device(const char* value, cli_options* o) {
    long long v;
    if (!read_strict(value, 10, &v) || v < 0 || v > 1024)
        return error2("%s: bad --gpu-device '%s'\n", value);
    o->gpu_device = static_cast<int>(v);
    o->gpu_mode = BCH_GPU_ON;
    return -1;
}

// A byte count with an optional K or M (binary) suffix, 1 .. 2^40.
bool read_size(const char* text, uint64_t* out) {
    std::string digits(text);
    uint64_t scale = 1;
    if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) scale = 1024;
    if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) scale = 1024 * 1024;
    if (scale != 1) digits.pop_back();
    long long v = 0;
    if (digits.empty() || !read_strict(digits.c_str(), 10, &v) || v < 1 ||
        uint64_t(v) > (uint64_t(1) << 40) / scale)
        return false;
    *out = uint64_t(v) * scale;
    return true;
}

int set_ecc_level(const char* value, cli_options* o) {
    long long v = read_lenient(value);
    if (v < 0 || v > 7) return error1("%s: BCH level must be 0..7\n");
    o->ecc_level = static_cast<int>(v);
    return -1;
}

const char* const date_start_forms[] = {"-datestart", "--datestart"};
const char* const date_end_forms[] = {"-dateend", "--dateend"};
const char* const year_forms[] = {"-year", "--year"};

// The value of a "-x", "--x", "-x=", "--x=" family: *value is the next
// argument (consumed) or the text after '='; returns false when no form fits.
// *missing is set when a separate form stands last on the line.
bool match_valued(const char* const (&forms)[2], int argc, char** argv, int* i,
                  const char** value, bool* missing) {
    const char* arg = argv[*i];
    *missing = false;
    for (const char* form : forms) {
        if (is(arg, form)) {
            if (*i + 1 >= argc) {
                *missing = true;
            } else {
                *value = argv[++*i];
            }
            return true;
        }
    }
    for (const char* form : forms) {
        std::string_view f(form);
        if (std::strncmp(arg, form, f.size()) == 0 && arg[f.size()] == '=') {
            *value = arg + f.size() + 1;
            return true;
        }
    }
    return false;
}

// --exclude-from: one pattern a line; empty lines are no patterns (they
// would match nothing but an empty name).  -1 to go on, else the status.
int read_exclude_file(const char* path, cli_options* o) {
    FILE* f = std::fopen(path, "r");
    if (!f) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, path, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c != '\n') {
            line += char(c);
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) o->excludes.push_back(line);
        line.clear();
    }
    if (!line.empty()) o->excludes.push_back(line);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, path, std::strerror(EIO));
        return ULVAR_EXIT_IO;
    }
    return -1;
}

// The option scan.  Returns -1 when the program goes on, else the status to
// exit with (help, device list, version and every error end the scan).
int scan_options(int argc, char** argv, cli_options* o) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* v;
        bool missing;
        int r = -1;

        if (is(arg, "--")) {
            while (++i < argc) o->positionals[o->positional_count++] = argv[i];
            break;
        }
        if (is(arg, "-h") || is(arg, "--help")) {
            usage(stdout);
            return ULVAR_EXIT_OK;
        }

        // Modes: the last one given wins.
        if (is(arg, "-c") || is(arg, "--compress")) { o->mode = CLI_MODE_CREATE; continue; }
        if (is(arg, "-a") || is(arg, "--append")) { o->mode = CLI_MODE_APPEND; continue; }
        if (is(arg, "-d") || is(arg, "--decompress")) { o->mode = CLI_MODE_EXTRACT; continue; }
        if (is(arg, "-l") || is(arg, "--list")) { o->mode = CLI_MODE_LIST; continue; }
        if (is(arg, "-t") || is(arg, "--test")) { o->mode = CLI_MODE_TEST; continue; }
        if (is(arg, "-i") || is(arg, "--inspect")) { o->mode = CLI_MODE_INSPECT; continue; }
        if (is(arg, "-tr") || is(arg, "--tree")) { o->mode = CLI_MODE_TREE; continue; }
        if (is(arg, "-r") || is(arg, "--repair")) { o->mode = CLI_MODE_REPAIR; continue; }
        if (is(arg, "--delete")) { o->mode = CLI_MODE_DELETE; continue; }
        if (is(arg, "--rescue")) { o->mode = CLI_MODE_RESCUE; continue; }

        // Options of the front end, in table order.
        if (is(arg, "-o") || is(arg, "--output")) {
            if (i + 1 >= argc) return error1("%s: -o needs a directory\n");
            o->repair_dir = argv[++i];
            continue;
        }
        if (is(arg, "-v") || is(arg, "--verbose")) { o->verbose = 1; continue; }
        if (is(arg, "--level") || (v = after_prefix(arg, "--level="))) {
            if (is(arg, "--level")) {
                if (i + 1 >= argc) return error1("%s: --level needs 0..3\n");
                v = argv[++i];
            }
            long long n = read_lenient(v);
            if (n < 0 || n > 3) return error1("%s: --level must be 0..3\n");
            o->repair_level = static_cast<int>(n);
            continue;
        }
        if (is(arg, "--time-budget") || (v = after_prefix(arg, "--time-budget="))) {
            if (is(arg, "--time-budget")) {
                if (i + 1 >= argc) return error1("%s: --time-budget needs seconds\n");
                v = argv[++i];
            }
            double s = read_real(v);
            // Written so that NaN, which compares false, is refused too.
            if (!(s > 0)) return error1("%s: --time-budget must be > 0\n");
            o->time_budget = s;
            continue;
        }
        if (is(arg, "--entry") || (v = after_prefix(arg, "--entry="))) {
            if (is(arg, "--entry")) {
                if (i + 1 >= argc) return error1("%s: --entry needs a stored path\n");
                v = argv[++i];
            }
            o->repair_entry = v;
            continue;
        }
        if (match_valued(date_start_forms, argc, argv, &i, &v, &missing)) {
            if (missing) return error1("%s: -datestart needs a date (YYYY-MM-DD)\n");
            r = set_date(v, 0, &o->dates.start,
                         "%s: bad -datestart '%s' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n");
            if (r >= 0) return r;
            continue;
        }
        if (match_valued(date_end_forms, argc, argv, &i, &v, &missing)) {
            if (missing) return error1("%s: -dateend needs a date (YYYY-MM-DD)\n");
            r = set_date(v, 1, &o->dates.end,
                         "%s: bad -dateend '%s' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n");
            if (r >= 0) return r;
            continue;
        }
        if (match_valued(year_forms, argc, argv, &i, &v, &missing)) {
            if (missing) return error1("%s: -year needs a year (YYYY)\n");
            if ((r = set_year(v, o)) >= 0) return r;
            continue;
        }
        if (is(arg, "-y") || is(arg, "--force")) { o->overwrite = OVERWRITE_FORCE; continue; }
        if (is(arg, "-n") || is(arg, "--no-clobber")) { o->overwrite = OVERWRITE_NEVER; continue; }
        if (is(arg, "--ask")) { o->overwrite = OVERWRITE_ASK; continue; }
        if (is(arg, "--strict")) { o->strict = 1; continue; }
        if (is(arg, "-T") || is(arg, "--threads") || (v = after_prefix(arg, "--threads=")) ||
            (v = after_prefix(arg, "-T"))) {
            if (is(arg, "-T") || is(arg, "--threads")) {
                if (i + 1 >= argc) return error1("%s: -T needs a number of threads\n");
                v = argv[++i];
            }
            int n = ulvar_threads_parse(v);
            if (n < 0) return error2("%s: bad thread count '%s' (want 0..4096, 0 = all cores)\n", v);
            o->threads = n;
            continue;
        }
        if (is(arg, "--json")) { o->json = 1; continue; }
        if (is(arg, "--no-index")) { o->no_index = 1; continue; }
        if (is(arg, "--solid") || (v = after_prefix(arg, "--solid="))) {
            uint64_t group = SOLID_GROUP_DEFAULT;
            if (!is(arg, "--solid") && solid_parse_size(v, &group) != 0)
                return error2("%s: bad --solid group size '%s' (want 64K..64M)\n", v);
            solid_set_group_bytes(group);
            continue;
        }
        if (is(arg, "--numeric-owner")) { o->numeric_owner = 1; continue; }
        if (is(arg, "--no-same-owner")) { o->no_same_owner = 1; continue; }
        if (is(arg, "--no-xattrs")) { o->no_xattrs = 1; continue; }
        if (arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9' && arg[2] == '\0') {
            o->level = arg[1] - '0';
            continue;
        }

        // Error-correction and GPU options.
        if (is(arg, "--gpu")) { o->gpu_mode = BCH_GPU_ON; continue; }
        if (is(arg, "--cpu")) {
            o->gpu_mode = BCH_GPU_OFF;
            o->gpu_device = -1;
            continue;
        }
        if (is(arg, "--gpu-list")) return list_gpu_devices();
        if (is(arg, "--gpu-device")) {
            if (i + 1 >= argc) return error1("%s: --gpu-device needs an index\n");
            if ((r = set_gpu_device(argv[++i], o)) >= 0) return r;
            continue;
        }
        if ((v = after_prefix(arg, "--gpu-device="))) {
            if ((r = set_gpu_device(v, o)) >= 0) return r;
            continue;
        }
        if (is(arg, "-e") || is(arg, "--rs") || is(arg, "--ecc")) {
            if (i + 1 >= argc) return error1("%s: -e needs a level 0..7\n");
            if ((r = set_ecc_level(argv[++i], o)) >= 0) return r;
            continue;
        }
        if ((v = after_prefix(arg, "-e"))) {
            if ((r = set_ecc_level(v, o)) >= 0) return r;
            continue;
        }
        if ((v = after_prefix(arg, "poly=")) || (v = after_prefix(arg, "-poly=")) ||
            (v = after_prefix(arg, "--poly="))) {
            const bch_poly* p = read_poly_id(v);
            if (!p)
                return error2(
                    "%s: unknown BCH polynomial '%s' (want an id 0001..0052, hex or decimal)\n", v);
            o->pinned_poly = p;
            continue;
        }

        if ((v = after_prefix(arg, "--recovery="))) {
            long long n = 0;
            if (!read_strict(v, 10, &n) || n < 0 || n > 100)
                return error1("%s: --recovery must be 0..100\n");
            o->recovery_pct = static_cast<unsigned>(n);
            continue;
        }
        if ((v = after_prefix(arg, "--block="))) {
            if (!read_size(v, &o->block_max))
                return error2("%s: bad --block '%s' (want a byte count such as 8192 or 8K)\n", v);
            continue;
        }
        if (is(arg, "--in-place")) { o->in_place = 1; continue; }
        if (is(arg, "--copy") || (v = after_prefix(arg, "--copy="))) {
            if (is(arg, "--copy")) {
                if (i + 1 >= argc) return error1("%s: --copy needs a file\n");
                v = argv[++i];
            }
            o->copies.push_back(v);
            continue;
        }

        // Habits of tar users.
        if (is(arg, "-q") || is(arg, "--quiet")) { o->quiet = 1; continue; }
        if (is(arg, "-O") || is(arg, "--to-stdout")) { o->to_stdout = 1; continue; }
        if (is(arg, "--wildcards")) { o->wildcards = 1; continue; }
        if (is(arg, "--relative")) { o->relative = 1; continue; }
        if (is(arg, "--update")) { o->update = 1; continue; }
        if (is(arg, "--exclude-vcs")) {
            for (const std::string& name : input_walk_vcs_names()) o->excludes.push_back(name);
            continue;
        }
        if (is(arg, "--exclude") || (v = after_prefix(arg, "--exclude="))) {
            if (is(arg, "--exclude")) {
                if (i + 1 >= argc) return error1("%s: --exclude needs a pattern\n");
                v = argv[++i];
            }
            o->excludes.push_back(v);
            continue;
        }
        if (is(arg, "--exclude-from") || (v = after_prefix(arg, "--exclude-from="))) {
            if (is(arg, "--exclude-from")) {
                if (i + 1 >= argc) return error1("%s: --exclude-from needs a file\n");
                v = argv[++i];
            }
            if ((r = read_exclude_file(v, o)) >= 0) return r;
            continue;
        }
        if (is(arg, "-C") || is(arg, "--directory") || (v = after_prefix(arg, "--directory="))) {
            if (!is(arg, "-C") && !is(arg, "--directory")) {
                o->directory = v;
                continue;
            }
            if (i + 1 >= argc) return error1("%s: -C needs a directory\n");
            o->directory = argv[++i];
            continue;
        }

        if (is(arg, "--version")) {
            std::printf("ulvar %s\n", ULVAR_VERSION);
            return ULVAR_EXIT_OK;
        }

        if (arg[0] == '-' && arg[1] != '\0') {
            std::fprintf(stderr, "%s: unknown option %s\n", ulvar_progname, arg);
            return usage_error();
        }
        o->positionals[o->positional_count++] = arg;
    }
    return -1;
}

// When stdout and stderr lead to the same place (2>&1 into a pipe or a
// file), a fully buffered stdout would let messages overtake the lines
// printed before them and cut lines in half; line buffering keeps the
// order.  A terminal is line buffered already, and where the two streams go
// apart the block buffering is kept for its speed.
void share_order_with_stderr() {
    struct stat out, err;
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return;
    if (out.st_dev == err.st_dev && out.st_ino == err.st_ino)
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

}  // namespace

int main(int argc, char** argv) {
    cli_reporter_install();
    ulvar_install_new_handler();
    output_install();
    share_order_with_stderr();
    if (argc > 0 && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        ulvar_set_progname(slash ? slash + 1 : argv[0]);
    }
    if (argc >= 2 && is(argv[1], "ratio")) return cmd_ratio(argc, argv);

    crc32_init();
    // Temporary files (new archives, new entries, extracted files before
    // their rename) are removed when the run is interrupted.
    temp_guard_install();

    // One slot per argument, so the positional list cannot overflow.
    std::unique_ptr<const char*[]> positionals(new const char*[argc > 0 ? argc : 1]);
    cli_options o{};
    o.mode = CLI_MODE_NONE;
    o.positionals = positionals.get();
    o.positional_count = 0;
    o.level = 6;
    o.overwrite = OVERWRITE_ASK;
    o.repair_dir = "./repaired";
    o.repair_level = 3;
    o.repair_entry = nullptr;
    o.verbose = 0;
    o.time_budget = 120.0;
    o.dates = date_filter{-1, -1, 0};
    o.ecc_level = 4;
    o.pinned_poly = nullptr;
    o.gpu_mode = BCH_GPU_AUTO;
    o.gpu_device = -1;
    o.strict = 0;
    o.numeric_owner = 0;
    o.no_same_owner = 0;
    o.no_xattrs = 0;
    o.json = 0;
    o.recovery_pct = RECOVERY_PCT_DEFAULT;
    o.block_max = ENTRY_BLOCK_MAX_DEFAULT;
    o.in_place = 0;
    o.threads = 0;
    o.quiet = 0;
    o.wildcards = 0;
    o.relative = 0;
    o.directory = nullptr;
    o.to_stdout = 0;
    o.update = 0;
    o.delete_entries = 0;

    int r = read_environment(&o);
    if (r >= 0) return r;
    r = scan_options(argc, argv, &o);
    if (r >= 0) return r;

    selectors_set_wildcards(o.wildcards);
    input_walk_options walk;
    walk.excludes = o.excludes;
    walk.relative = o.relative != 0;
    input_walk_configure(walk);
    std::vector<std::string> moved;  // owns the positionals -C rewrote
    if (o.directory && (r = cli_change_directory(&o, &moved)) >= 0) return r;
    // Listings are what -l, -i and -tr are asked for: -q leaves them be.
    if (o.quiet && o.mode != CLI_MODE_LIST && o.mode != CLI_MODE_INSPECT && o.mode != CLI_MODE_TREE) {
        output_quiet();
        progress_silence();
    }
    cli_apply_gpu_settings(&o);
    stream_tail::verbose = o.verbose != 0;
    ulvar_set_threads(o.threads);
    // Repair's Chase searches take the same count.
    ordered_set_threads(ulvar_threads_resolve(o.threads));

    if (o.mode == CLI_MODE_NONE || o.positional_count == 0) return usage_error();

    bch_request req{bch_t_for_level(static_cast<unsigned>(o.ecc_level)), o.pinned_poly};
    req.block_max = o.block_max;
    req.recovery_pct = o.recovery_pct;
    // Whatever the mode, output that did not reach standard output is an
    // I/O error.
    return output_finish(cli_dispatch(&o, &req));
}
