// SPDX-License-Identifier: BSD-2-Clause
// Locks on archives, so that runs that change one take turns and runs that
// read one never see a change half made.
//
// Result convention: 0, or -1 with errno set (the caller reports it).
//
// The lock is flock(2) on the archive file itself: shared for the modes
// that read it (-t, -d, -l, -i, -tr, -r), exclusive for the modes that
// change or replace it (-a, and -c when it replaces or creates the file).
// A mode that replaces the archive (-c, -a that rewrites, -r --in-place)
// holds the exclusive lock from before it reads the archive until the new
// file has taken its place, so that no change made meanwhile is lost.
// A run that finds the lock taken says so once (core/report.h) and waits.  An
// archive that does not exist yet cannot be locked; its directory is locked
// instead while it is created, so that two appends creating one archive
// take turns too.  A file system without flock support is used without
// locks.
#pragma once

#include <sys/types.h>

#include <string>

class archive_lock {
  public:
    archive_lock() = default;
    ~archive_lock() { release(); }
    archive_lock(const archive_lock&) = delete;
    archive_lock& operator=(const archive_lock&) = delete;

    // The exclusive lock on the archive at path (links followed), or on its
    // directory when there is no archive yet.  After the wait the path is
    // looked at again: a file that replaced the one locked (a rewrite that
    // finished meanwhile) is locked in its place.  A lock this process
    // already holds on the same file or directory is not taken twice.
    int take_exclusive(const char* path);
    void release();

  private:
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// The file a run that replaces the archive at path must replace: path
// itself, or the file it links to (resolved whole), so that an archive
// reached through a symbolic link is rewritten where it lives instead of
// the link being swapped for a copy.
std::string archive_link_target(const char* path);

// Takes a shared lock on an archive open on fd, waiting for a writer to
// finish (with one note to the reporter naming path).  0, or -1 with errno.
int archive_lock_shared(int fd, const char* path);

// Test seam.  With ULVAR_TEST_PAUSE=<point>:<file> in the environment, the
// first time the run reaches the named point it writes its process id to
// <file> and then waits until <file> is removed, so that a test can start a
// rival run, or send a signal, at a known moment instead of guessing one
// with delays.  Points: "exclusive" (an exclusive lock was just taken),
// "temp" (a temporary file exists, locked and guarded), "heal-image" (-r
// --in-place wrote its healed copy and is about to put it in place),
// "read" (-c read a file to its end and has not yet checked whether it
// changed meanwhile), "decoding" (-t or -d took the first piece of a
// streamed entry), "written" (a file's bytes are all written and it is
// about to be named).
void archive_test_pause(const char* point);
