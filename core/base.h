// SPDX-License-Identifier: BSD-2-Clause
// The floor of the core: the program's name for messages, exit statuses,
// memory, a growable buffer, little-endian packing and the small file
// utilities every other core file stands on.  It includes nothing of the
// project, so it can be read first.
//
// Result convention of the core layer: an int result is 0 for success and
// -1 for failure.  Where a function has more outcomes than that they are
// named constants declared beside it (ULVAR_HEADER_* of the header readers
// in core/entry_header.h), and a function that finishes a command's work or
// its set-up (open_archive, arc_open) returns a program exit status,
// ULVAR_EXIT_*.  1/0 results are yes/no answers (bool where new).  Results
// that must be checked are [[nodiscard]].  Whether a function prints is
// said beside it; in the core, printing a message means handing it to the
// reporter of core/report.h, which writes it to standard error unless the
// command installed its own.
//
// Every buffer or string handed out is malloc-family memory owned by the
// caller and released with free(); nothing here throws.  Running out of
// memory reports "<prog>: out of memory" and hands status 2 to the
// reporter's fatal callback (die_oom), which ends the run, except where a
// comment says a failed allocation only fails the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <sys/types.h>

// Exit statuses of the program: what every mode returns, and the core
// functions that end a command's set-up.
enum ulvar_exit_status {
    ULVAR_EXIT_OK = 0,       // everything done
    ULVAR_EXIT_USAGE = 1,    // wrong options
    ULVAR_EXIT_IO = 2,       // a file could not be read or written, or memory ran out
    ULVAR_EXIT_CORRUPT = 3,  // the archive or an entry's data is damaged
};

// Name put in front of every diagnostic ("%s: ...").  Starts as "ulvar";
// the setter's caller keeps the string alive.
extern const char* ulvar_progname;
void ulvar_set_progname(const char* name);

// ---------------------------------------------------------------------------
// Memory.  None of these returns null.

// Reports "<prog>: out of memory", then hands ULVAR_EXIT_IO to the fatal
// callback of the command's reporter (core/report.h), which ends the run.
[[noreturn]] void die_oom();
// size bytes (1 when size is 0).
void* xmalloc(size_t size);
// block resized to size bytes (1 when size is 0).
void* xrealloc(void* block, size_t size);
// Copy of a zero-terminated string.
char* xstrdup(const char* s);
// Installs a std::new_handler that calls die_oom, so that
// failed C++ allocations obey the same rule.  The core installs it itself
// before main runs; calling this again is harmless.  Being process-wide it
// also applies to new (std::nothrow): exhausted memory ends the program
// there too instead of yielding null.
void ulvar_install_new_handler();

// ---------------------------------------------------------------------------
// Growable byte buffer.  Capacities are 4096 times a power of two.

struct buf {
    uint8_t* data;  // owned; null while nothing was appended
    uint64_t len;   // bytes in use
    uint64_t cap;   // bytes allocated
};

void buf_init(buf* b);
// Frees data and leaves the buffer as after buf_init.
void buf_free(buf* b);
// Appends n bytes (bytes may be null when n is 0).
void buf_append(buf* b, const void* bytes, uint64_t n);

// ---------------------------------------------------------------------------
// Little-endian packing, whatever the host.

void put16le(uint8_t* p, uint16_t v);
void put32le(uint8_t* p, uint32_t v);
void put64le(uint8_t* p, uint64_t v);
uint16_t get16le(const uint8_t* p);
uint32_t get32le(const uint8_t* p);
uint64_t get64le(const uint8_t* p);

// ---------------------------------------------------------------------------
// Files.

// Closes a stdio stream when its owner goes (a null one is left alone), for
// code that returns early on many paths.  What the close itself reports is
// dropped: owners that write check the stream before letting it go.
struct file_closer {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Directory part of path: "." without '/', "/" when the only '/' leads.
char* parent_dir(const char* path);
// The process umask.  Reading it means setting it for a moment, so call it
// only while no other thread of the program creates files.
mode_t current_umask();
// Creates "<dir>/.ulvar-tmp-XXXXXX" next to path (mode 0600), opened "w+b";
// *temp_path receives its name.  Null on failure (message when the file
// cannot be created).
[[nodiscard]] FILE* temp_in_same_dir(const char* path, char** temp_path);
// Writes all len bytes to fd, at offset when it is not negative (pwrite),
// else at the current position; interrupted and short writes are resumed.
// 0, or -1 with errno (EIO when the system wrote nothing and said nothing).
[[nodiscard]] int fd_write_all(int fd, const void* buf, uint64_t len, int64_t offset);
// Copies exactly n bytes from the current position of from to to.
[[nodiscard]] int copy_bytes(FILE* from, FILE* to, uint64_t n);
