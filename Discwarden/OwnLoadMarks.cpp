/*
 * Records, across daemon runs, which storage elements hold a disc the daemon loaded itself. Each
 * mark is an empty file under one folder, named from the changer GUID and the storage element.
 * MarkOwnLoad creates the file, UnmarkOwnLoad removes it and IsMarkedOwnLoad tests for it. Marking
 * and testing both go ahead only when the folder is a root-owned directory that neither group nor
 * others can write.
 */
#include "OwnLoadMarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "LogMessage.h"
#include "platform/BSD.h"

static const char* const k_marksDirP = "/var/run/Discwarden";

// The name is 16 uppercase hex digits of the GUID, a dash and the decimal element: GUID 0x1A with
// element 5 gives "/var/run/Discwarden/000000000000001A-5". The longest possible name is 42
// characters, so the 64-byte buffer never truncates it.
static void MarkPath(UInt64 i_changerGUID, UInt16 i_storageElem, char (&o_path)[64]) {
  snprintf(o_path, sizeof o_path, "%s/%016llX-%u", k_marksDirP, static_cast<unsigned long long>(i_changerGUID),
           static_cast<unsigned>(i_storageElem));
}

// A real folder that only root may change; anything else planted at the name is not used.
[[nodiscard]] static bool IsRootsOwnFolder() {
  struct stat st;
  // lstat rather than stat, so a symbolic link at the folder's name fails the S_ISDIR test instead
  // of being followed.
  return bsd::lstat(k_marksDirP, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool MarkOwnLoad(UInt64 i_changerGUID, UInt16 i_storageElem) {
  // EEXIST is accepted because an earlier run leaves the folder behind; the ownership check that
  // follows covers a folder this call did not create.
  if (bsd::mkdir(k_marksDirP, 0700) != 0 && errno != EEXIST) {
    LogMessage("%s: unable to create %s (err = %d).\n", __func__, k_marksDirP, errno);
    return false;
  }
  if (!IsRootsOwnFolder()) {
    LogMessage("%s: %s is not a folder of root's alone; not using it.\n", __func__, k_marksDirP);
    return false;
  }
  char path[64];
  MarkPath(i_changerGUID, i_storageElem, path);
  // O_NOFOLLOW refuses a link at the mark's name, and O_NONBLOCK keeps a FIFO there from blocking
  // the open. Without O_EXCL, marking an already marked element succeeds and leaves the file as it
  // is.
  int fd = bsd::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogMessage("%s: unable to mark the load of storage element %d (err = %d).\n", __func__, i_storageElem, errno);
    return false;
  }
  (void)::close(fd);
  return true;
}

void UnmarkOwnLoad(UInt64 i_changerGUID, UInt16 i_storageElem) {
  char path[64];
  MarkPath(i_changerGUID, i_storageElem, path);
  // ENOENT is ignored, so unmarking an element that was never marked is not logged.
  if (bsd::unlink(path) != 0 && errno != ENOENT)
    LogMessage("%s: unable to remove the mark of storage element %d (err = %d).\n", __func__, i_storageElem, errno);
}

bool IsMarkedOwnLoad(UInt64 i_changerGUID, UInt16 i_storageElem) {
  if (!IsRootsOwnFolder()) return false;
  char path[64];
  MarkPath(i_changerGUID, i_storageElem, path);
  struct stat st;
  // Only a regular file counts as a mark; a directory or link at the name reads as unmarked.
  return bsd::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}
