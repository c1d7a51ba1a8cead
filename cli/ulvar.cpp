// SPDX-License-Identifier: BSD-2-Clause
// main: the program name, the "ratio" hand-off, the environment, the option
// scan, the GPU set-up and the dispatch to exactly one mode.
#include "cli/ulvar.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bch/bch.h"
#include "bch/bch_cuda_stub.h"
#include "cli/append.h"
#include "cli/create.h"
#include "cli/extract.h"
#include "cli/input_walk.h"
#include "cli/ratio.h"
#include "cli/reporter.h"
#include "cli/views.h"
#include "core/entry_codec.h"
#include "core/progress.h"
#include "core/recovery.h"
#include "core/temp_files.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/selectors.h"
#include "core/workers.h"
#include "repair/ordered_workers.h"
#include "repair/repair_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#ifndef ULVAR_VERSION
#error "ULVAR_VERSION must be defined by the build (the project version)"
#endif

namespace {

const char* const usage_lines[] = {
    "Usage: %s -c|-d|-l|-t|-a|-i|-tr|-r [options] <input> [output] [selectors...]",
    "",
    "  -c            compress a file or directory into one .ulvar archive",
    "                several inputs: -c <file|dir> [...] <archive.ulvar>",
    "  -a            append files/dirs to an archive (creates it if",
    "                missing): -a <archive.ulvar> <file|dir> [...]",
    "                New entries use the same -e / poly=",
    "                options as -c. A stored path that already exists",
    "                is replaced (exactly one entry per path remains).",
    "                Without duplicates the append is incremental",
    "                (no rewrite of the existing archive).",
    "  --update      -a: add or replace only the files whose size or",
    "                mtime differ from their entries (as tar -u); the",
    "                closing line counts the unchanged ones",
    "  --delete      remove entries: --delete <arc> <selector> [...]",
    "                (a rewrite beside the archive, renamed over it)",
    "  -d            decompress an archive (extracts into [output] dir, default .)",
    "                With selectors after the dest dir, extracts only",
    "                matching entries: -d <arc> <dest> <selector> [...]",
    "  -O, --to-stdout  -d: the selected files' data to stdout, in",
    "                archive order: -d -O <arc> [selector...]",
    "  -C DIR, --directory=DIR  -c/-a read inputs relative to DIR;",
    "                -d extracts into DIR, every name after the",
    "                archive a selector: -d <arc> -C DIR <selector>",
    "  -l            list an archive's contents (selectors filter it)",
    "  -t            test an archive (decode and verify, write nothing)",
    "                Selectors go right after the archive: -t <arc> <selector> [...]",
    "  -i            inspect an archive: path, type, permissions,",
    "                mtime, sizes, level, and error correction for every",
    "                entry, from the headers only — no data is read,",
    "                nothing is decompressed. Selectors filter it.",
    "  -tr           print an archive as a tree, like the Linux",
    "                `tree` command, with a directory/file count.",
    "                Selectors filter it.",
    "  -r            repair an archive: recover entries whose bit",
    "                errors exceed the BCH limit t, in escalating",
    "                levels L0-L3 (standard decode, Chase-1,",
    "                Chase-2, cross-block). Recovered files go to",
    "                [output] dir (default ./repaired). --level N",
    "                caps the level (default 3), --time-budget S",
    "                the seconds per entry (default 120). On a",
    "                CUDA build the L1 Chase-1 scan runs on the",
    "                GPU when a device is present, else CPU.",
    "  ratio         compression-ratio analysis (archratio): scan",
    "                archives by ratio, benchmark ulvar vs zip/arj/",
    "                xz/gzip/zstd/bzip2 across levels, and measure",
    "                BCH parity overhead for -e 0..7.  Modes:",
    "                ratio [scan|bench|bch|list|tools] ...; see",
    "                'ulvar ratio --help'.  Also installed as the",
    "                standalone ulvar-archratio program.",
    "  -datestart <date>  only entries with mtime on or after this date",
    "  -dateend <date>    only entries with mtime on or before this date",
    "                Dates are YYYY-MM-DD (whole day, inclusive) or",
    "                YYYY-MM-DDTHH:MM:SS (exact). Filters -d, -i, -tr",
    "                (and -t, -l); they AND with each other and with",
    "                any path selector.",
    "  -year <YYYY>  only entries whose mtime falls in that year",
    "                (same as that year's Jan 1 - Dec 31). Combines",
    "                with -datestart / -dateend; both must match.",
    "  -0 .. -9      compression level, like lzip (default -6). -0",
    "                stores entries uncompressed; BCH still applies.",
    "                Without -0, an entry whose compressed blob would",
    "                be no smaller than the original is stored",
    "                uncompressed automatically (level 0).",
    "  -e <0..7>     BCH correction level t: 0 = none, 1 -> t=1,",
    "                2 -> t=2, 3 -> t=4, 4 -> t=8, 5 -> t=16,",
    "                6 -> t=32, 7 -> t=32 (default -e 4, t=8).",
    "                -e 0 writes no error correction.",
    "  poly=NN       pin one BCH polynomial by id, hex (poly=003a)",
    "                or decimal (poly=58); overrides -e. The id must",
    "                be one of the 82 embedded polys (0001..0052).",
    "                Without poly=, the most efficient poly for each",
    "                file's blob length is picked automatically.",
    "  --no-index    -c/-a: write no index after the end marker (the",
    "                index keeps a checked copy of every header and",
    "                path; without it the archive is the plain format)",
    "  --exclude=PATTERN  -c/-a: leave out what matches the shell",
    "                pattern ('*' matches '/' too), as tar matches it:",
    "                the stored path or any part of it after a '/'",
    "  --exclude-from=FILE  the patterns in FILE, one a line",
    "  --exclude-vcs  leave out .git, .svn, CVS, .hg and the like",
    "  --relative    -c/-a: store inputs under their path as given",
    "                (leading '/' and '../' dropped), not base names",
    "  --wildcards   selectors holding * ? [ are shell patterns",
    "  --gpu         BCH encode/decode on the GPU (CUDA batch:",
    "                many files/chunks in parallel, pinned",
    "                buffers + streams). Falls back to CPU with",
    "                a warning when no CUDA device is present;",
    "                output is byte-identical either way. Small",
    "                inputs are slower on GPU (transfer + launch",
    "                overhead) -- see docs/gpu-batch.md.",
    "  --cpu         never use the GPU (default is auto: GPU only",
    "                when a blob/batch is large enough to win)",
    "  --gpu-device N  use CUDA device N (implies --gpu)",
    "  --gpu-list    list CUDA devices and exit (for GUI toggles)",
    "                Environment defaults: ULVAR_GPU=auto|gpu|cpu,",
    "                ULVAR_GPU_DEVICE=N; flags override them.",
    "  --recovery=PCT  (-c, -a) add a recovery record: PCT percent",
    "                (0 = none; default 2 from 8 MiB, 5 from 2 MiB,",
    "                else 10) of parity slices over the archive, so",
    "                that unreadable sectors, zeroed runs and bursts",
    "                up to that share are rebuilt exactly by -r. -t",
    "                tells its damage and whether -r --in-place heals it.",
    "  --block=SIZE  (-c, -a) BCH blocks of at most SIZE data bytes",
    "                (K and M suffixes: 8K) for blobs longer than",
    "                that, so parity spreads evenly over big files",
    "                (default 32K).",
    "  --in-place    (-r) heal the archive itself from its recovery",
    "                record: rebuilt to its exact bytes and renamed",
    "                over it, or left untouched with what would be",
    "                lost when that is impossible. Uses BCH and,",
    "                within --level / --time-budget, Chase-1.",
    "  -T N, --threads=N  worker threads (default 0 = every usable",
    "                CPU; also ULVAR_THREADS=N). Archives, output",
    "                lines and statuses are the same for every N.",
    "  -y            overwrite without asking",
    "  -n            never overwrite (skip existing files)",
    "  --ask         ask before overwriting (default). -a used to mean",
    "                this; it is now the append mode.",
    "  -v            -t ends with a summary on stderr (entries tested,",
    "                bits corrected, failures), also shown whenever",
    "                stderr is a terminal; -r reports every level",
    "  --strict      -t and -d exit 3 when any bit had to be corrected",
    "  --numeric-owner  -d as root: owners by stored number, not name",
    "  --no-same-owner  -d as root: files owned by the user extracting",
    "  --no-xattrs   -d: extended attributes and ACLs not restored",
    "  --json        -l prints one JSON object per entry and line",
    "  -q, --quiet   -c, -a, -d, -t, -r: print nothing but errors and",
    "                warnings (no per-entry or closing lines)",
    "  -             as the archive: -c writes it to stdout, -t, -d,",
    "                -l, -i and -tr read it from stdin in one pass",
    "  -h, --help    this help",
    "",
    "Selectors: a selector matches an entry if it equals the entry's",
    "stored path exactly, or is a prefix of it and the next character",
    "is '/' (so 'photos' matches 'photos/a.jpg' but not 'photos2/a.jpg').",
    "A selector ending in '/' matches everything under it. For -d the",
    "dest dir must be given explicitly when selectors are used.",
    "A selector matching nothing prints a message and exits 0.",
    "",
    "Examples:",
    "  %s -c photos/                 photos/ -> photos.ulvar",
    "  %s -c -9 -e 5 docs/ backup.ulvar",
    "  %s -c poly=003a src/          pin BCH poly 0x003a (m=18, t=32)",
    "  %s -c -e 0 docs/ no-ecc.ulvar",
    "  %s -c -0 raw/                 store raw data uncompressed",
    "  %s -a backup.ulvar more/       append a directory to backup.ulvar",
    "  %s -a backup.ulvar a.txt b.txt append two files",
    "  %s -d backup.ulvar             extract into .",
    "  %s -d -y backup.ulvar out/",
    "  %s -d backup.ulvar out/ photos/   extract only photos/ from backup.ulvar",
    "  %s -t backup.ulvar photos/a.jpg   test only that one file",
    "  %s -i backup.ulvar            inspect: headers only, no decompress",
    "  %s -tr backup.ulvar           print the archive as a tree",
    "  %s -d backup.ulvar out/ -year 2024   extract only 2024 files",
    "  %s -i backup.ulvar -datestart 2024-01-01 -dateend 2024-06-30",
    "                               inspect only Jan-Jun 2024 entries",
    "  %s -tr backup.ulvar photos/ -year 2025   tree of 2025 photos only",
    "  ulvar ratio scan .            rank archives here by ratio",
    "  ulvar ratio bench docs/       ulvar vs zip/arj/xz/... table",
    "  ulvar ratio bch docs/         BCH parity for -e 0..7",
    "  %s -r backup.ulvar            repair into ./repaired",
    "  %s -r -o fixed/ backup.ulvar   repair into fixed/",
    "",
    "Exit codes: 0 ok, 1 usage, 2 I/O error, 3 corrupt/unrecoverable.",
};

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

int usage_error() {
    usage(stderr);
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

// Applies the GPU mode and device before any mode runs.  A GPU that was asked
// for but is missing is a warning, never an error: the output is the same on
// the CPU, only slower.
void apply_gpu_settings(const cli_options* o) {
    if (o->gpu_device != -1) {
        if (bch_gpu_set_device(o->gpu_device) != 0) {
            std::fprintf(stderr,
                         "%s: warning: CUDA device %d not available (%d device(s) present); "
                         "falling back to CPU\n",
                         ulvar_progname, o->gpu_device, bch_gpu_device_count());
            bch_gpu_set_mode(BCH_GPU_OFF);
            return;
        }
    }
    bch_gpu_set_mode(o->gpu_mode);
    if (o->gpu_mode == BCH_GPU_ON && !bch_gpu_available())
        std::fprintf(stderr,
                     "%s: warning: --gpu requested but no CUDA device available; falling back "
                     "to CPU\n",
                     ulvar_progname);
}

// Append and repair open the archive by its name more than once and jump
// about in it.  Given standard input ("-") or a pipe they say so plainly,
// where a reader trying anyway would call the archive corrupt.  0 (also for
// a path that does not exist: the mode reports that itself), or the status
// 2 after the message.
int require_seekable(const char* archive) {
    struct stat st;
    bool stdio = archive_is_stdio(archive);
    if (!stdio && (stat(archive, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return 0;
    std::fprintf(stderr, "%s: cannot seek %s: %s\n", ulvar_progname,
                 stdio ? "standard input" : archive, std::strerror(ESPIPE));
    return ULVAR_EXIT_IO;
}

// -C DIR: the inputs, and -d's destination, are taken relative to DIR,
// the archive relative to where the program was started (as tar's -f
// file is).  So the archive's name is made absolute, -c's default one
// included, before the working directory changes.  -1 to go on, else the
// status.
int change_directory(cli_options* o, std::vector<std::string>* owned) {
    const int n = o->positional_count;
    int archive_at = -1;
    std::string default_archive;
    if (o->mode == CLI_MODE_CREATE) {
        if (n > 1) {
            archive_at = n - 1;
        } else {
            default_archive = o->positionals[0];
            while (default_archive.size() > 1 && default_archive.back() == '/') default_archive.pop_back();
            default_archive += ".ulvar";
        }
    } else if (o->mode != CLI_MODE_NONE) {
        archive_at = 0;
    }
    auto absolute = [](const std::string& name) {
        char* a = abs_path(name.c_str());
        std::string out(a);
        std::free(a);
        return out;
    };
    owned->reserve(1);  // one name at most, so c_str() stays put
    if (!default_archive.empty()) {
        owned->push_back(absolute(default_archive));
        o->positionals[o->positional_count++] = owned->back().c_str();
    } else if (archive_at >= 0 && archive_at < n && !archive_is_stdio(o->positionals[archive_at])) {
        owned->push_back(absolute(o->positionals[archive_at]));
        o->positionals[archive_at] = owned->back().c_str();
    }
    if (chdir(o->directory) != 0) {
        std::fprintf(stderr, "%s: cannot change to directory %s: %s\n", ulvar_progname,
                     o->directory, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    return -1;
}

// -d -O: every name after the archive is a selector, and the selected
// files' data goes to standard output in archive order, nothing else.  The
// extraction itself runs as ever, with every check, into a private scratch
// directory from which each file is copied out and removed as soon as it is
// complete; so a big file costs scratch space, never memory.
int extract_to_stdout(const char* archive, const char* const* selectors, int count,
                      const date_filter* dates, extract_report* report) {
    if (isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "%s: not writing data to a terminal (-O)\n", ulvar_progname);
        return ULVAR_EXIT_USAGE;
    }
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/ulvar-O-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, dir.c_str(),
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    output_quiet();
    report->to_stdout = 1;
    const int rc = cmd_extract(archive, dir.c_str(), OVERWRITE_FORCE, 1, selectors, count, dates, report);
    // Each file was removed as it was copied out: what is left is empty
    // directories, which their stored bits do not keep from being removed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}

int dispatch(const cli_options* o, const bch_request* req) {
    const char* const* pos = o->positionals;
    int n = o->positional_count;
    extract_report report{o->verbose, o->strict};
    report.quiet = o->quiet;
    report.numeric_owner = o->numeric_owner;
    report.no_same_owner = o->no_same_owner;
    report.no_xattrs = o->no_xattrs;
    switch (o->mode) {
        case CLI_MODE_CREATE:
            // One input, and the archive when a second name follows; of
            // three names or more the last is the archive.
            return cmd_create(pos, n > 1 ? n - 1 : 1, n > 1 ? pos[n - 1] : nullptr, o->level, req,
                              o->overwrite, !o->no_index);
        case CLI_MODE_APPEND:
            if (n < 2) {
                error1("%s: -a needs an archive and at least one file or directory\n");
                return usage_error();
            }
            if (int r = require_seekable(pos[0])) return r;
            return cmd_append(pos[0], pos + 1, n - 1, o->level, req, !o->no_index, o->update != 0);
        case CLI_MODE_EXTRACT: {
            // The second positional is always the destination, so selectors
            // can only follow an explicitly named one.  With the archive on
            // standard input nobody can answer the overwrite prompt there, so
            // existing files are kept unless -y says otherwise.
            overwrite_policy ow = o->overwrite;
            if (archive_is_stdio(pos[0]) && ow == OVERWRITE_ASK) ow = OVERWRITE_NEVER;
            if (o->to_stdout) return extract_to_stdout(pos[0], pos + 1, n - 1, &o->dates, &report);
            // With -C the destination is DIR, and every name after the
            // archive is a selector, as in tar -x -C DIR -f ARCHIVE PATH...
            if (o->directory)
                return cmd_extract(pos[0], ".", ow, 1, pos + 1, n - 1, &o->dates, &report);
            // tar's "-d ARCHIVE PATH" names what to extract; here PATH is
            // the destination, which the warning recalls should it name
            // entries and not exist yet.
            struct stat dest_st;
            if (n == 2 && stat(pos[1], &dest_st) != 0) report.dest_named = pos[1];
            return cmd_extract(pos[0], n > 1 ? pos[1] : ".", ow, 1, pos + 2, n > 2 ? n - 2 : 0,
                               &o->dates, &report);
        }
        case CLI_MODE_TEST:
            return cmd_extract(pos[0], nullptr, o->overwrite, 0, pos + 1, n - 1, &o->dates, &report);
        case CLI_MODE_LIST:
            if (o->json) return cmd_list_json(pos[0], pos + 1, n - 1, &o->dates);
            return cmd_list(pos[0], pos + 1, n - 1, &o->dates);
        case CLI_MODE_INSPECT: return cmd_inspect(pos[0], pos + 1, n - 1, &o->dates);
        case CLI_MODE_TREE: return cmd_tree(pos[0], pos + 1, n - 1, &o->dates);
        case CLI_MODE_REPAIR:
            if (n >= 3) {
                error1("%s: -r needs an archive and an optional output directory\n");
                return usage_error();
            }
            if (int r = require_seekable(pos[0])) return r;
            if (o->in_place) {
                if (n != 1) {
                    error1("%s: -r --in-place needs exactly one archive\n");
                    return usage_error();
                }
                return repair_in_place(ulvar_progname, pos[0], o->repair_level, o->time_budget);
            }
            return repair_archive(ulvar_progname, pos[0], n > 1 ? pos[1] : o->repair_dir,
                                  o->repair_level, o->repair_entry, o->verbose, o->time_budget);
        case CLI_MODE_DELETE:
            if (n < 2) {
                error1("%s: --delete needs an archive and at least one selector\n");
                return usage_error();
            }
            if (int r = require_seekable(pos[0])) return r;
            return cmd_delete(pos[0], pos + 1, n - 1, !o->no_index);
        case CLI_MODE_NONE: break;
    }
    return usage_error();
}

}  // namespace

void usage(FILE* stream) {
    for (const char* line : usage_lines) {
        // Substituted by hand rather than through printf so that the text
        // is never a format string.
        for (const char* p = line; *p;) {
            const char* s = std::strstr(p, "%s");
            if (!s) {
                std::fputs(p, stream);
                break;
            }
            std::fwrite(p, 1, static_cast<size_t>(s - p), stream);
            std::fputs(ulvar_progname, stream);
            p = s + 2;
        }
        std::fputc('\n', stream);
    }
}

namespace {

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
    if (o.directory && (r = change_directory(&o, &moved)) >= 0) return r;
    // Listings are what -l, -i and -tr are asked for: -q leaves them be.
    if (o.quiet && o.mode != CLI_MODE_LIST && o.mode != CLI_MODE_INSPECT && o.mode != CLI_MODE_TREE) {
        output_quiet();
        progress_silence();
    }
    apply_gpu_settings(&o);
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
    return output_finish(dispatch(&o, &req));
}
