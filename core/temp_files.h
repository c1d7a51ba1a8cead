// SPDX-License-Identifier: BSD-2-Clause
// Temporary files that must not outlive an interrupted run.
//
// Result convention: a slot number (>= 0) or -1; the removal functions
// return nothing.
//
// Every temporary file this program makes (a new archive before its
// rename, new entries before they join an archive, an extracted file
// before it takes its name) is registered here while it exists.  When the
// process is ended by SIGINT, SIGTERM or SIGHUP the handler removes every
// registered file and then lets the signal end the process as it would
// have.  SIGKILL cannot be caught; what it leaves is cleaned up by the next
// run (see temp_remove_stale).
#pragma once

#include <sys/types.h>

#include <string>

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (once per process;
// later calls do nothing).  Signals the caller set to be ignored stay
// ignored.
void temp_guard_install();

// Adds fn to what the handler does before the signal ends the process,
// after the registered files are removed: taking the status line away,
// giving directories their bits.  fn must be async-signal-safe.  Up to
// four; a repeated fn is kept once.
void temp_guard_on_signal(void (*fn)());

// Registers dir_fd/name (dir_fd may be AT_FDCWD, name then a path) for
// removal on a signal.  The name is copied.  Returns the slot, or -1 when
// every slot is taken or the name is too long (the file is then simply not
// guarded).  Safe to call from several threads.
int temp_guard_add(int dir_fd, const char* name);

// Creates dir_fd/name with openat(flags | O_CREAT | O_EXCL, mode) and
// registers it, with the three signals blocked in between, so that no
// signal can end the process after the file exists and before it is
// guarded.  The descriptor (slot in *slot), or -1 with errno.
int temp_open_guarded(int dir_fd, const char* name, int flags, mode_t mode, int* slot);

// Forgets a slot (a negative slot is ignored).  Call it before the file is
// renamed or removed, and before dir_fd is closed.
void temp_guard_remove(int slot);

// Six characters for a temporary name.  Files are created with O_EXCL,
// which decides; the characters only need to differ between tries, threads
// and processes.
std::string temp_random_tail();

// The name an archive's temporary files start with: ".ulvar-tmp-", the
// archive's file name (cut so that the whole name fits a directory entry)
// and '.'.  A temporary file's full name adds the process id, '.' and six
// random characters.
std::string temp_prefix_for(const char* archive);

// Opens a new temporary file for archive in the archive's directory (or in
// dir when given), mode 0600, holding an exclusive flock on it for as long
// as the descriptor is open, and registers it with the guard.  Returns the
// descriptor and sets *path and *slot, or -1 with errno.
int temp_create_for(const char* archive, const char* dir, std::string* path, int* slot);

// Removes temporary files of archive that an earlier run left behind: each
// regular file in dir (by default the archive's directory, and through a
// link also the directory of the file linked to) whose name starts with
// temp_prefix_for(archive), that belongs to this user, whose process is
// gone (or is ending: killed, but not yet reaped) and on which nobody holds
// a lock.  Reports one note per file removed.
void temp_remove_stale(const char* archive, const char* dir = nullptr);

// The same for any kind of temporary file named prefix, the process id,
// '.' and six characters, in the directory open on dir_fd (O_PATH will do);
// shown names that directory in the notes.
void temp_remove_stale_at(int dir_fd, const char* prefix, const char* shown);
