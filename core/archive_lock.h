// SPDX-License-Identifier: BSD-2-Clause
// Locks on archives, so that runs that change one take turns and runs that
// read one never see a change half made.
//
// Result convention: 0, or -1 with errno set (the caller reports it).
//
// The lock is flock(2) on the archive file itself: shared for the modes
// that read it (-t, -d, -l, -i, -tr, -r), exclusive for the modes that
// change or replace it (-a, and -c when it replaces or creates the file).
// A run that finds the lock taken says so once on stderr and waits.  An
// archive that does not exist yet cannot be locked; its directory is locked
// instead while it is created, so that two appends creating one archive
// take turns too.  A file system without flock support is used without
// locks.
#pragma once

#include <sys/types.h>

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

// Takes a shared lock on an archive open on fd, waiting for a writer to
// finish (with one note on stderr naming path).  0, or -1 with errno.
int archive_lock_shared(int fd, const char* path);
