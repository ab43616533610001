#include "CNIDTables.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "CNIDIndex.h"
#include "CNIDRecords.h"
#include "ChangerData.h"
#include "ChangerInfoFiles.h"
#include "LogMessage.h"
#include "MountData.h"
#include "platform/Carbon.h"
#include "platform/BSD.h"
#include "platform/Clock.h"

CNIDTableForChanger* g_CNIDTableForChangerListP GUARDED_BY(g_CNIDTableForChangerListRWLock) = nullptr;
platform::RWLock g_CNIDTableForChangerListRWLock;

static const char* const k_CNIDMappingFileName = "CNIDs";
static const char* const k_nameSoupFileName = "file names";

static constexpr LockFailText k_listWriteLockText = "%s: unable to write lock list r/w lock (err = %d).\n";
static constexpr LockFailText k_listUnlockText = "%s: unable to unlock list r/w lock (err = %d).\n";
static const char* const k_changerNotListedText = "%s: changer is not in the list!";
static const char* const k_outOfRangeText =
    "%s: request to delete CNID that is out of range (CNID: %ld Highest CNID: %ld)\n";
static const char* const k_invalidCNIDText = "%s: request to delete invalid CNID %ld\n";

UInt16 CNIDGet16(const UInt16& i_field) { return be16toh(i_field); }
UInt32 CNIDGet32(const UInt32& i_field) { return be32toh(i_field); }
void CNIDSet16(UInt16& o_field, UInt16 i_value) { o_field = htobe16(i_value); }
void CNIDSet32(UInt32& o_field, UInt32 i_value) { o_field = htobe32(i_value); }

// ---- Mapped files

// Extends the file to i_newSize with its blocks allocated. A file grown without them (a sparse
// ftruncate) maps fine and then faults (SIGBUS) on the first touch of a page that a full file
// system cannot hold; this way a full file system is an error here, and the file keeps its size.
[[nodiscard]] static bool ReserveFileSpace(const char* i_functionP, int i_fileDesc, off_t i_oldSize, size_t i_newSize) {
  int err = posix_fallocate(i_fileDesc, i_oldSize, static_cast<off_t>(i_newSize) - i_oldSize);
  if (err == 0) return true;
  LogMessage("%s: unable to extend the file (err = %d).\n", i_functionP, err);
  // Blocks a failed reservation took are given back; the size was never changed.
  if (ftruncate(i_fileDesc, i_oldSize) != 0)
    LogMessage("%s: unable to restore the size of the file (err = %d).\n", i_functionP, errno);
  return false;
}

// A read-only mapping is a private copy that is never written back; an empty file then maps as
// fresh zeroed memory of the new size, so that a new table can be looked at without writing one.
[[nodiscard]] static bool MMapFile(int i_fileDesc, size_t i_newSize, bool i_readOnly, void** o_mapPP, size_t* o_sizeP,
                     bool* o_isNewP) {
  *o_mapPP = nullptr;
  *o_sizeP = 0;
  *o_isNewP = false;
  struct stat fileInfo;
  if (fstat(i_fileDesc, &fileInfo) != 0) {
    LogMessage("%s: unable to get the size of the file (err = %d).\n", __func__, errno);
    return false;
  }
  if (!S_ISREG(fileInfo.st_mode)) {
    LogMessage("%s: the file is not a regular file.\n", __func__);
    return false;
  }
  size_t size = static_cast<size_t>(fileInfo.st_size);
  bool isNew = false;
  if (size == 0 && i_readOnly) {
    void* mapP = mmap(nullptr, i_newSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapP == MAP_FAILED) {
      LogMessage("%s: unable to map the file (err = %d).\n", __func__, errno);
      return false;
    }
    *o_mapPP = mapP;
    *o_sizeP = i_newSize;
    *o_isNewP = true;
    return true;
  }
  if (size == 0) {
    if (!ReserveFileSpace(__func__, i_fileDesc, 0, i_newSize)) return false;
    size = i_newSize;
    isNew = true;
  }
  void* mapP = mmap(nullptr, size, PROT_READ | PROT_WRITE, i_readOnly ? MAP_PRIVATE : MAP_SHARED, i_fileDesc, 0);
  if (mapP == MAP_FAILED) {
    LogMessage("%s: unable to map the file (err = %d).\n", __func__, errno);
    return false;
  }
  *o_mapPP = mapP;
  *o_sizeP = size;
  *o_isNewP = isNew;
  return true;
}

static void MUnmapFile(void* i_mapP, size_t i_size) {
  if (i_mapP != nullptr && munmap(i_mapP, i_size) != 0)
    LogMessage("%s: unable to unmap the file (err = %d).\n", __func__, errno);
}

// The file is extended and mapped anew before the old mapping goes, so a failure leaves the
// table usable at its old size.
[[nodiscard]] static bool GrowAMappingFile(int i_fileDesc, void** io_mapPP, size_t* io_sizeP, size_t i_amount) {
  struct stat fileInfo;
  if (fstat(i_fileDesc, &fileInfo) != 0) {
    LogMessage("%s: unable to get the size of the file (err = %d).\n", __func__, errno);
    return false;
  }
  off_t oldSize = fileInfo.st_size;
  size_t newSize = static_cast<size_t>(oldSize) + i_amount;
  if (!ReserveFileSpace(__func__, i_fileDesc, oldSize, newSize)) return false;
  void* newMapP = mmap(nullptr, newSize, PROT_READ | PROT_WRITE, MAP_SHARED, i_fileDesc, 0);
  if (newMapP == MAP_FAILED) {
    LogMessage("%s: unable to map the file (err = %d).\n", __func__, errno);
    if (ftruncate(i_fileDesc, oldSize) != 0)
      LogMessage("%s: unable to restore the size of the file (err = %d).\n", __func__, errno);
    return false;
  }
  MUnmapFile(*io_mapPP, *io_sizeP);
  *io_mapPP = newMapP;
  *io_sizeP = newSize;
  return true;
}

static void DeriveCNIDMappingPointers(CNIDTable* io_tableP) {
  UInt8* baseP = static_cast<UInt8*>(io_tableP->m_mappingFileMapP);
  io_tableP->m_CNIDMappingTableUsedP = reinterpret_cast<UInt32*>(baseP);
  io_tableP->m_CNIDMappingTableLenP = reinterpret_cast<UInt32*>(baseP + 4);
  io_tableP->m_nextCNIDAssignmentP = reinterpret_cast<UInt32*>(baseP + 8);
  io_tableP->m_highestCNIDP = reinterpret_cast<UInt32*>(baseP + 12);
  io_tableP->m_CNIDMappingTableP = reinterpret_cast<CNIDMapping*>(baseP + k_CNIDMappingHeaderSize);
}

static void DeriveNameSoupPointers(CNIDTable* io_tableP) {
  char* baseP = static_cast<char*>(io_tableP->m_nameSoupFileMapP);
  io_tableP->m_nameSoupUsedP = reinterpret_cast<UInt32*>(baseP);
  io_tableP->m_nameSoupLenP = reinterpret_cast<UInt32*>(baseP + 4);
  io_tableP->m_nameSoupP = baseP + k_nameSoupHeaderSize;
}

size_t RecordsInMapping(const CNIDTable* i_tableP) {
  if (i_tableP->m_mappingFileSize < k_CNIDMappingHeaderSize) return 0;
  return (i_tableP->m_mappingFileSize - k_CNIDMappingHeaderSize) / k_CNIDMappingRecordSize;
}

bool RecordsAreZero(const CNIDTable* i_tableP) {
  const UInt8* recordsP = reinterpret_cast<const UInt8*>(i_tableP->m_CNIDMappingTableP);
  size_t length = RecordsInMapping(i_tableP) * k_CNIDMappingRecordSize;
  for (size_t i = 0; i < length; ++i)
    if (recordsP[i] != 0) return false;
  return true;
}

bool GrowCNIDMappingFile(CNIDTable* io_tableP) {
  if (!GrowAMappingFile(io_tableP->m_mappingFileDesc, &io_tableP->m_mappingFileMapP,
                        &io_tableP->m_mappingFileSize,
                        k_CNIDMappingGrowRecords * k_CNIDMappingRecordSize))
    return false;
  DeriveCNIDMappingPointers(io_tableP);
  CNIDSet32(*io_tableP->m_CNIDMappingTableLenP,
            CNIDGet32(*io_tableP->m_CNIDMappingTableLenP) + k_CNIDMappingGrowRecords);
  return true;
}

[[nodiscard]] static bool GrowNameSoupMappingFile(CNIDTable* io_tableP) {
  if (!GrowAMappingFile(io_tableP->m_nameSoupFileDesc, &io_tableP->m_nameSoupFileMapP,
                        &io_tableP->m_nameSoupFileSize, k_nameSoupGrowBytes))
    return false;
  DeriveNameSoupPointers(io_tableP);
  CNIDSet32(*io_tableP->m_nameSoupLenP, CNIDGet32(*io_tableP->m_nameSoupLenP) + k_nameSoupGrowBytes);
  return true;
}

// The changer directory is writable by group admin: a link planted at a file's name is never
// followed, and a FIFO never blocks the open (MMapFile then refuses anything but a regular file).
[[nodiscard]] static bool OpenAndMapFile(const char* i_changerDirPathP, const char* i_fileNameP, size_t i_newSize, bool i_readOnly,
                           int* o_fileDescP, void** o_mapPP, size_t* o_sizeP, bool* o_isNewP, const char* i_callerP) {
  *o_fileDescP = -1;
  std::string macPath = std::string(i_changerDirPathP) + "/" + i_fileNameP;
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (i_readOnly ? O_RDONLY : O_RDWR | O_CREAT);
  int fileDesc = bsd::open(macPath.c_str(), flags, 0600);
  if (fileDesc < 0) {
    LogMessage("%s: unable to open the file.\n", i_callerP);
    return false;
  }
  if (!MMapFile(fileDesc, i_newSize, i_readOnly, o_mapPP, o_sizeP, o_isNewP)) {
    LogMessage("%s: unable to memory map the file %s.\n", i_callerP, macPath.c_str());
    close(fileDesc);
    return false;
  }
  if (i_readOnly && *o_isNewP) {
    // The mapping is not the file's: no descriptor tells its size.
    close(fileDesc);
    fileDesc = -1;
  }
  *o_fileDescP = fileDesc;
  return true;
}

[[nodiscard]] static bool MMapCNIDMappingFile(const char* i_changerDirPathP, bool i_readOnly, CNIDTable* io_tableP,
                                bool* o_isNewP) {
  if (!OpenAndMapFile(i_changerDirPathP, k_CNIDMappingFileName,
                      k_CNIDMappingHeaderSize + k_CNIDMappingGrowRecords * k_CNIDMappingRecordSize, i_readOnly,
                      &io_tableP->m_mappingFileDesc, &io_tableP->m_mappingFileMapP,
                      &io_tableP->m_mappingFileSize, o_isNewP, __func__))
    return false;
  DeriveCNIDMappingPointers(io_tableP);
  if (*o_isNewP) {
    CNIDSet32(*io_tableP->m_CNIDMappingTableUsedP, 0);
    CNIDSet32(*io_tableP->m_CNIDMappingTableLenP, k_CNIDMappingGrowRecords);
    CNIDSet32(*io_tableP->m_nextCNIDAssignmentP, 0);
    CNIDSet32(*io_tableP->m_highestCNIDP, 0);
  } else if (io_tableP->m_mappingFileSize == k_CNIDMappingHeaderSize + k_CNIDMappingGrowRecords * k_CNIDMappingRecordSize &&
             CNIDGet32(*io_tableP->m_CNIDMappingTableUsedP) == 0 &&
             CNIDGet32(*io_tableP->m_CNIDMappingTableLenP) == k_CNIDMappingGrowRecords &&
             CNIDGet32(*io_tableP->m_nextCNIDAssignmentP) == 0 && CNIDGet32(*io_tableP->m_highestCNIDP) == 0 &&
             RecordsAreZero(io_tableP)) {
    // Exactly what creation writes before the new-table content: the creator stopped in between.
    // Records behind such a header are not that: the header was damaged (RebuildCNIDMappingHeader).
    *o_isNewP = true;
  }
  return true;
}

[[nodiscard]] static bool MMapNameSoupFile(const char* i_changerDirPathP, bool i_readOnly, CNIDTable* io_tableP) {
  bool isNew = false;
  if (!OpenAndMapFile(i_changerDirPathP, k_nameSoupFileName, k_nameSoupHeaderSize + k_nameSoupGrowBytes, i_readOnly,
                      &io_tableP->m_nameSoupFileDesc, &io_tableP->m_nameSoupFileMapP,
                      &io_tableP->m_nameSoupFileSize, &isNew, __func__))
    return false;
  DeriveNameSoupPointers(io_tableP);
  if (isNew) {
    CNIDSet32(*io_tableP->m_nameSoupUsedP, 0);
    CNIDSet32(*io_tableP->m_nameSoupLenP, k_nameSoupGrowBytes);
  }
  return true;
}

[[nodiscard]] static bool WriteNewCNIDTable(CNIDTable* io_tableP) {
  // Only a file smaller than a new table is refused here: every name the old soup held
  // belongs to records that the new table no longer has.
  if (io_tableP->m_mappingFileSize <
          k_CNIDMappingHeaderSize + k_CNIDMappingGrowRecords * k_CNIDMappingRecordSize ||
      io_tableP->m_nameSoupFileSize < k_nameSoupHeaderSize + 2) {
    LogMessage("%s: the CNID files are too small for a new table.\n", __func__);
    return false;
  }
  memset(io_tableP->m_mappingFileMapP, 0, io_tableP->m_mappingFileSize);
  CNIDSet32(*io_tableP->m_CNIDMappingTableUsedP, k_firstItemCNID);
  CNIDSet32(*io_tableP->m_CNIDMappingTableLenP,
            static_cast<UInt32>((io_tableP->m_mappingFileSize - k_CNIDMappingHeaderSize) /
                                k_CNIDMappingRecordSize));
  CNIDSet32(*io_tableP->m_nextCNIDAssignmentP, k_firstItemCNID);
  CNIDSet32(*io_tableP->m_highestCNIDP, k_firstItemCNID);
  for (CNID cnid : {k_rootParentCNID, k_rootCNID}) {
    CNIDMapping& record = io_tableP->m_CNIDMappingTableP[cnid];
    CNIDSet16(record.m_storageElem, 0xFFFF);
    CNIDSet16(record.m_device, 0xFFFF);
    CNIDSet32(record.m_nameOffset, 1);
    CNIDSet32(record.m_parentCNID, k_rootParentCNID);
  }
  CNIDSet32(io_tableP->m_CNIDMappingTableP[k_rootParentCNID].m_childCNID, k_rootCNID);
  CNIDSet32(*io_tableP->m_nameSoupUsedP, 2);
  CNIDSet32(*io_tableP->m_nameSoupLenP,
            static_cast<UInt32>(io_tableP->m_nameSoupFileSize - k_nameSoupHeaderSize));
  io_tableP->m_nameSoupP[0] = 0;
  io_tableP->m_nameSoupP[1] = 0;
  return true;
}

// Set-up and tear-down: the table is in no list, no other thread can reach it.
static void AttachFolderIndex(CNIDTable* io_tableP) NO_THREAD_SAFETY_ANALYSIS {
  // Without it every lookup walks, as it always may.
  io_tableP->m_indexP = new (std::nothrow) CNIDIndex{};
}

static void DeleteFolderIndex(CNIDTable* io_tableP) NO_THREAD_SAFETY_ANALYSIS {
  delete io_tableP->m_indexP;
  io_tableP->m_indexP = nullptr;
}

static void TearDownCNIDTable(CNIDTable* i_CNIDTableP) {
  if (i_CNIDTableP == nullptr) return;
  MUnmapFile(i_CNIDTableP->m_mappingFileMapP, i_CNIDTableP->m_mappingFileSize);
  MUnmapFile(i_CNIDTableP->m_nameSoupFileMapP, i_CNIDTableP->m_nameSoupFileSize);
  if (i_CNIDTableP->m_mappingFileDesc >= 0) close(i_CNIDTableP->m_mappingFileDesc);
  if (i_CNIDTableP->m_nameSoupFileDesc >= 0) close(i_CNIDTableP->m_nameSoupFileDesc);
  DeleteFolderIndex(i_CNIDTableP);
  delete i_CNIDTableP;
}

// ---- Soundness of the mapped data
//
// The files may have been cut, damaged or written by someone else: nothing from them is used
// as a size, an index or an offset before it has been checked against what is mapped.

[[nodiscard]] static bool CNIDTableIsSound(const CNIDTable* i_tableP, const char* i_callerP) {
  if (i_tableP->m_mappingFileSize < k_CNIDMappingHeaderSize) {
    LogMessage("%s: the CNID mapping file is damaged (file size = %lu).\n", i_callerP,
               static_cast<unsigned long>(i_tableP->m_mappingFileSize));
    return false;
  }
  UInt64 capacity = CNIDGet32(*i_tableP->m_CNIDMappingTableLenP);
  UInt32 next = CNIDGet32(*i_tableP->m_nextCNIDAssignmentP);
  UInt32 highest = CNIDGet32(*i_tableP->m_highestCNIDP);
  if (k_CNIDMappingHeaderSize + capacity * k_CNIDMappingRecordSize > i_tableP->m_mappingFileSize ||
      highest < k_rootCNID || highest >= capacity || next < k_firstItemCNID || next >= capacity) {
    LogMessage(
        "%s: the CNID mapping file is damaged (file size = %lu, capacity = %lu, next CNID = %lu, "
        "highest CNID = %lu).\n",
        i_callerP, static_cast<unsigned long>(i_tableP->m_mappingFileSize),
        static_cast<unsigned long>(capacity), static_cast<unsigned long>(next),
        static_cast<unsigned long>(highest));
    return false;
  }
  if (i_tableP->m_nameSoupFileSize < k_nameSoupHeaderSize) {
    LogMessage("%s: the name soup file is damaged (file size = %lu).\n", i_callerP,
               static_cast<unsigned long>(i_tableP->m_nameSoupFileSize));
    return false;
  }
  UInt64 soupCapacity = CNIDGet32(*i_tableP->m_nameSoupLenP);
  UInt32 soupUsed = CNIDGet32(*i_tableP->m_nameSoupUsedP);
  // Offsets 0 and 1 are taken from the start (0: no name, 1: the empty name of records 1 and 2);
  // a soup that has not both would give a new name offset 0, the mark of a free record.
  if (k_nameSoupHeaderSize + soupCapacity > i_tableP->m_nameSoupFileSize || soupUsed > soupCapacity ||
      soupUsed < 2) {
    LogMessage("%s: the name soup file is damaged (file size = %lu, used = %lu, capacity = %lu).\n",
               i_callerP, static_cast<unsigned long>(i_tableP->m_nameSoupFileSize),
               static_cast<unsigned long>(soupUsed), static_cast<unsigned long>(soupCapacity));
    return false;
  }
  return true;
}

UInt32 HighestCNID(const CNIDTable* i_tableP) { return CNIDGet32(*i_tableP->m_highestCNIDP); }

// Records of sound tables: CNIDs 1 to the highest all lie inside the mapping.
[[nodiscard]] static bool CNIDIsInRange(const CNIDTable* i_tableP, CNID i_CNID) {
  return i_CNID >= k_rootParentCNID && i_CNID <= HighestCNID(i_tableP);
}

CNIDMapping& Record(CNIDTable* i_tableP, CNID i_CNID) {
  return i_tableP->m_CNIDMappingTableP[i_CNID];
}

bool RecordIsInUse(CNIDTable* i_tableP, CNID i_CNID) {
  const CNIDMapping& record = Record(i_tableP, i_CNID);
  return CNIDGet32(record.m_nameOffset) != 0 && CNIDGet32(record.m_parentCNID) != 0;
}

// A link read from a record, checked before it is followed.
[[nodiscard]] static bool LinkIsInRange(CNIDTable* i_tableP, CNID i_fromCNID, CNID i_toCNID, const char* i_callerP) {
  if (CNIDIsInRange(i_tableP, i_toCNID)) return true;
  LogMessage("%s: CNID %lu links to CNID %lu, outside the table (highest CNID %lu).\n", i_callerP,
             static_cast<unsigned long>(i_fromCNID), static_cast<unsigned long>(i_toCNID),
             static_cast<unsigned long>(HighestCNID(i_tableP)));
  return false;
}

static void LogEndlessList(CNID i_CNID, const char* i_callerP) {
  LogMessage("%s: the child list of CNID %lu does not end.\n", i_callerP,
             static_cast<unsigned long>(i_CNID));
}

// The name of a record; null when it has none or when its offset or its end lies outside the
// used part of the soup. GetNameForCNIDEntry logs the latter.
static const char* NameOfCNIDEntry(CNIDTable* i_tableP, CNID i_CNID, size_t* o_lengthP) {
  *o_lengthP = 0;
  if (i_CNID > HighestCNID(i_tableP)) return nullptr;
  UInt32 offset = CNIDGet32(Record(i_tableP, i_CNID).m_nameOffset);
  if (offset == 0) return nullptr;
  UInt32 used = CNIDGet32(*i_tableP->m_nameSoupUsedP);
  const char* nameP = i_tableP->m_nameSoupP + offset;
  const void* endP = offset < used ? memchr(nameP, 0, used - offset) : nullptr;
  if (endP == nullptr) return nullptr;
  *o_lengthP = static_cast<size_t>(static_cast<const char*>(endP) - nameP);
  return nameP;
}

static const char* GetNameForCNIDEntry(CNIDTable* i_tableP, CNID i_CNID, size_t* o_lengthP) {
  const char* nameP = NameOfCNIDEntry(i_tableP, i_CNID, o_lengthP);
  UInt32 offset = i_CNID > HighestCNID(i_tableP) ? 0 : CNIDGet32(Record(i_tableP, i_CNID).m_nameOffset);
  if (nameP == nullptr && offset != 0) {
    UInt32 used = CNIDGet32(*i_tableP->m_nameSoupUsedP);
    LogMessage("%s: the name of CNID %lu lies outside the name soup (offset = %lu, used = %lu).\n",
               __func__, static_cast<unsigned long>(i_CNID), static_cast<unsigned long>(offset),
               static_cast<unsigned long>(used));
  }
  return nameP;
}

[[nodiscard]] static bool NamesAreEqual(const char* i_aP, const char* i_bP) {
  return strncmp(i_aP, i_bP, k_maxCNIDNameLength) == 0;
}

[[nodiscard]] static bool NameIsAcceptable(const char* i_nameP, const char* i_callerP) {
  size_t length = i_nameP == nullptr ? 0 : strnlen(i_nameP, k_maxCNIDNameLength + 1);
  if (length == 0 || length > k_maxCNIDNameLength) {
    LogMessage("%s: a name must have 1 to 255 bytes.\n", i_callerP);
    return false;
  }
  return true;
}

// ---- The folder index
//
// Every use of it holds the table's lock for writing, as every lookup does (it may create).
// A folder gets an index when a lookup walked k_indexedFolderMinimum children or more; its
// list is then walked once more and every child filed under its name's hash. Lookups through
// the index give what the walk would: the first child of the list with that name. Where they
// could not (two children of one name, a name that no longer reads back, a damaged list), the
// list is walked as before, with the same messages.

static const UInt32 k_indexedFolderMinimum = 64;
// How often the files' status is looked at, in seconds of the system's clock: a rewrite that
// leaves both headers as they were is seen within this time.
static const double k_fileStampInterval = 0.1;

static void DropFolderIndex(CNIDIndex* io_indexP) {
  io_indexP->m_folders.clear();
  io_indexP->m_hasStamp = false;
}

static void ReadIndexSignature(const CNIDTable* i_tableP, UInt32 o_header[6], size_t o_sizes[2]) {
  o_header[0] = *i_tableP->m_CNIDMappingTableUsedP;
  o_header[1] = *i_tableP->m_CNIDMappingTableLenP;
  o_header[2] = *i_tableP->m_nextCNIDAssignmentP;
  o_header[3] = *i_tableP->m_highestCNIDP;
  o_header[4] = *i_tableP->m_nameSoupUsedP;
  o_header[5] = *i_tableP->m_nameSoupLenP;
  o_sizes[0] = i_tableP->m_mappingFileSize;
  o_sizes[1] = i_tableP->m_nameSoupFileSize;
}

static void TakeFileStamps(const CNIDTable* i_tableP, CNIDFileStamp o_stamps[2]) {
  int fileDescs[2] = {i_tableP->m_mappingFileDesc, i_tableP->m_nameSoupFileDesc};
  for (int i = 0; i < 2; ++i) {
    o_stamps[i] = CNIDFileStamp{};
    struct stat info;
    if (fileDescs[i] < 0 || fstat(fileDescs[i], &info) != 0) continue;
    o_stamps[i].m_device = info.st_dev;
    o_stamps[i].m_inode = info.st_ino;
    o_stamps[i].m_size = info.st_size;
    o_stamps[i].m_links = info.st_nlink;
    o_stamps[i].m_modified = info.st_mtim;
    o_stamps[i].m_changed = info.st_ctim;
  }
}

// After this table's own change: what it wrote is in the index.
static void NoteOwnWrite(CNIDTable* io_tableP) REQUIRES(io_tableP->m_tableLock) {
  CNIDIndex* indexP = io_tableP->m_indexP;
  if (indexP == nullptr) return;
  ReadIndexSignature(io_tableP, indexP->m_header, indexP->m_mappedSizes);
  indexP->m_wroteSinceStamp = true;
}

// Before the index is used or changed in a request: a change that did not come through this
// table (another process, a repair, a rewrite) drops it. The headers are compared every time;
// the files' status at most every k_fileStampInterval, because asking costs a system call.
// A stamp that changed while this table wrote too could be either's doing: dropped as well.
static void CheckFolderIndex(CNIDTable* io_tableP) REQUIRES(io_tableP->m_tableLock) {
  CNIDIndex* indexP = io_tableP->m_indexP;
  if (indexP == nullptr || indexP->m_folders.empty()) return;
  UInt32 header[6];
  size_t sizes[2];
  ReadIndexSignature(io_tableP, header, sizes);
  if (memcmp(header, indexP->m_header, sizeof header) != 0 || sizes[0] != indexP->m_mappedSizes[0] ||
      sizes[1] != indexP->m_mappedSizes[1]) {
    DropFolderIndex(indexP);
    return;
  }
  double now = platform::clock::Now();
  if (indexP->m_hasStamp && now >= indexP->m_stampTime && now - indexP->m_stampTime < k_fileStampInterval) return;
  CNIDFileStamp stamps[2];
  TakeFileStamps(io_tableP, stamps);
  if (!indexP->m_hasStamp || indexP->m_wroteSinceStamp || !(stamps[0] == indexP->m_stamps[0]) ||
      !(stamps[1] == indexP->m_stamps[1])) {
    DropFolderIndex(indexP);
    return;
  }
  indexP->m_stampTime = now;
}

// The first folder indexed since the index was empty: what the files look like now.
static void StartFolderIndex(CNIDTable* io_tableP) REQUIRES(io_tableP->m_tableLock) {
  CNIDIndex* indexP = io_tableP->m_indexP;
  ReadIndexSignature(io_tableP, indexP->m_header, indexP->m_mappedSizes);
  TakeFileStamps(io_tableP, indexP->m_stamps);
  indexP->m_stampTime = platform::clock::Now();
  indexP->m_hasStamp = true;
  indexP->m_wroteSinceStamp = false;
}

// A list is indexed only when the walk over it cannot go astray and each child on it names the
// folder as its parent: then no other list shares a part of it, and each change of the table
// touches the index of the one folder whose list it changes.
static void BuildFolderIndex(CNIDTable* io_tableP, CNID i_parentCNID) REQUIRES(io_tableP->m_tableLock) {
  CNIDIndex* indexP = io_tableP->m_indexP;
  if (indexP->m_folders.empty()) StartFolderIndex(io_tableP);
  CNIDIndexedFolder& folder = indexP->m_folders[i_parentCNID];
  folder = CNIDIndexedFolder{};
  UInt32 steps = 0;
  for (CNID child = CNIDGet32(Record(io_tableP, i_parentCNID).m_childCNID); child != k_noCNID;
       child = CNIDGet32(Record(io_tableP, child).m_siblingCNID)) {
    if (!CNIDIsInRange(io_tableP, child) || ++steps > HighestCNID(io_tableP) ||
        CNIDGet32(Record(io_tableP, child).m_parentCNID) != i_parentCNID) {
      folder = CNIDIndexedFolder{};
      folder.m_walkOnly = true;
      return;
    }
    if (CNIDGet32(Record(io_tableP, child).m_nameOffset) == 0) continue;  // never matches a name
    size_t length = 0;
    const char* nameP = NameOfCNIDEntry(io_tableP, child, &length);
    if (nameP == nullptr) {
      folder = CNIDIndexedFolder{};
      folder.m_walkOnly = true;
      return;
    }
    folder.m_names.Insert(CNIDNameHash(nameP), child);
  }
}

// Children that came onto or left the folder's list through this table.
static void IndexAddChild(CNIDTable* io_tableP, CNID i_parentCNID, CNID i_CNID, UInt32 i_hash) REQUIRES(io_tableP->m_tableLock) {
  CNIDIndex* indexP = io_tableP->m_indexP;
  if (indexP == nullptr) return;
  auto it = indexP->m_folders.find(i_parentCNID);
  if (it == indexP->m_folders.end()) return;
  if (it->second.m_walkOnly)
    indexP->m_folders.erase(it);  // looked at afresh next time
  else
    it->second.m_names.Insert(i_hash, i_CNID);
}

static void IndexRemoveChild(CNIDTable* io_tableP, CNID i_parentCNID, CNID i_CNID, UInt32 i_hash) REQUIRES(io_tableP->m_tableLock) {
  CNIDIndex* indexP = io_tableP->m_indexP;
  if (indexP == nullptr) return;
  auto it = indexP->m_folders.find(i_parentCNID);
  if (it == indexP->m_folders.end()) return;
  if (it->second.m_walkOnly || !it->second.m_names.Remove(i_hash, i_CNID)) indexP->m_folders.erase(it);
}

// Every change of a record goes between these two, which keep the index exact so that no
// change site has to. Before, while the record still shows its old place and name and before
// anything of the change is written: an index the files no longer match is dropped, and the
// record leaves its folder's index (a record that goes takes its own folder's index along).
static void BeforeCNIDChange(CNIDTable* io_tableP, CNID i_CNID, bool i_goes) REQUIRES(io_tableP->m_tableLock) {
  CheckFolderIndex(io_tableP);
  CNIDIndex* indexP = io_tableP->m_indexP;
  if (indexP == nullptr) return;
  CNID parentCNID = CNIDGet32(Record(io_tableP, i_CNID).m_parentCNID);
  if (CNIDGet32(Record(io_tableP, i_CNID).m_nameOffset) != 0) {
    size_t length = 0;
    const char* nameP = NameOfCNIDEntry(io_tableP, i_CNID, &length);
    if (nameP != nullptr)
      IndexRemoveChild(io_tableP, parentCNID, i_CNID, CNIDNameHash(nameP));
    else
      indexP->m_folders.erase(parentCNID);  // looked at afresh next time
  }
  if (i_goes) indexP->m_folders.erase(i_CNID);
}

// After the change is written: the record, if it is still an item, is filed under its folder by
// its name, and the table's own writes are noted as such.
static void AfterCNIDChange(CNIDTable* io_tableP, CNID i_CNID) REQUIRES(io_tableP->m_tableLock) {
  CNIDIndex* indexP = io_tableP->m_indexP;
  if (indexP == nullptr) return;
  if (RecordIsInUse(io_tableP, i_CNID)) {
    CNID parentCNID = CNIDGet32(Record(io_tableP, i_CNID).m_parentCNID);
    size_t length = 0;
    const char* nameP = NameOfCNIDEntry(io_tableP, i_CNID, &length);
    if (nameP != nullptr)
      IndexAddChild(io_tableP, parentCNID, i_CNID, CNIDNameHash(nameP));
    else
      indexP->m_folders.erase(parentCNID);
  }
  NoteOwnWrite(io_tableP);
}

enum class EIndexAnswer { found, notFound, walk };

static EIndexAnswer FindInFolderIndex(CNIDTable* i_tableP, CNID i_parentCNID, const char* i_nameP, CNID* o_CNIDP) REQUIRES(i_tableP->m_tableLock) {
  *o_CNIDP = k_noCNID;
  CNIDIndex* indexP = i_tableP->m_indexP;
  if (indexP == nullptr || !indexP->m_isUsed) return EIndexAnswer::walk;
  CheckFolderIndex(i_tableP);
  auto it = indexP->m_folders.find(i_parentCNID);
  if (it == indexP->m_folders.end() || it->second.m_walkOnly) return EIndexAnswer::walk;
  int matches = 0;
  bool isStale = false;
  it->second.m_names.ForEach(CNIDNameHash(i_nameP), [&](CNID i_CNID) {
    size_t length = 0;
    const char* nameP = CNIDIsInRange(i_tableP, i_CNID) ? NameOfCNIDEntry(i_tableP, i_CNID, &length) : nullptr;
    // Every child filed names the folder as its parent, as when it was filed.
    if (nameP == nullptr || CNIDGet32(Record(i_tableP, i_CNID).m_parentCNID) != i_parentCNID) {
      isStale = true;
      return false;
    }
    if (NamesAreEqual(nameP, i_nameP)) {
      *o_CNIDP = i_CNID;
      if (++matches > 1) return false;
    }
    return true;
  });
  if (isStale) indexP->m_folders.erase(it);
  // Two children of one name: the walk tells which comes first.
  if (isStale || matches > 1) {
    *o_CNIDP = k_noCNID;
    return EIndexAnswer::walk;
  }
  return matches == 1 ? EIndexAnswer::found : EIndexAnswer::notFound;
}

// After a walk over the folder that got that far without damage.
static void NoteFolderWalk(CNIDTable* io_tableP, CNID i_parentCNID, UInt32 i_steps) REQUIRES(io_tableP->m_tableLock) {
  CNIDIndex* indexP = io_tableP->m_indexP;
  if (indexP == nullptr || !indexP->m_isUsed || i_steps < k_indexedFolderMinimum ||
      indexP->m_folders.count(i_parentCNID) != 0)
    return;
  BuildFolderIndex(io_tableP, i_parentCNID);
}

// ---- Names and records

[[nodiscard]] static bool AddNameToEndOfMap(CNIDTable* io_tableP, const char* i_nameP, size_t i_length,
                              UInt32* o_offsetP) {
  *o_offsetP = 0;
  if (i_length == 0) i_length = strlen(i_nameP);
  UInt64 used = CNIDGet32(*io_tableP->m_nameSoupUsedP);
  if (used + i_length >= CNIDGet32(*io_tableP->m_nameSoupLenP)) {
    if (!GrowNameSoupMappingFile(io_tableP)) {
      LogMessage("%s: could not grow name soup mapping file.\n", __func__);
      return false;
    }
  }
  if (used + i_length + 1 > CNIDGet32(*io_tableP->m_nameSoupLenP)) {
    LogMessage("%s: could not grow name soup mapping file.\n", __func__);
    return false;
  }
  memcpy(io_tableP->m_nameSoupP + used, i_nameP, i_length);
  io_tableP->m_nameSoupP[used + i_length] = 0;
  *o_offsetP = static_cast<UInt32>(used);
  CNIDSet32(*io_tableP->m_nameSoupUsedP, static_cast<UInt32>(used + i_length + 1));
  return true;
}

// Returns false only when the table is damaged; *o_isFoundP tells whether the name is there.
[[nodiscard]] static bool FindCNIDFromParentCNIDAndName(CNIDTable* i_tableP, CNID i_parentCNID, const char* i_nameP,
                                          CNID* o_CNIDP, CNID* o_parentCNIDP, bool* o_isFoundP)
    REQUIRES(i_tableP->m_tableLock) {
  *o_CNIDP = k_noCNID;
  *o_parentCNIDP = k_noCNID;
  *o_isFoundP = false;
  if (strcmp(i_nameP, ".") == 0 || strcmp(i_nameP, "..") == 0) {
    CNID cnid = i_parentCNID;
    if (i_nameP[1] == '.') {
      cnid = CNIDGet32(Record(i_tableP, i_parentCNID).m_parentCNID);
      if (!LinkIsInRange(i_tableP, i_parentCNID, cnid, __func__)) return false;
    }
    CNID parentCNID = CNIDGet32(Record(i_tableP, cnid).m_parentCNID);
    if (!LinkIsInRange(i_tableP, cnid, parentCNID, __func__)) return false;
    *o_CNIDP = cnid;
    *o_parentCNIDP = parentCNID;
    *o_isFoundP = true;
    return true;
  }
  CNID indexedCNID = k_noCNID;
  switch (FindInFolderIndex(i_tableP, i_parentCNID, i_nameP, &indexedCNID)) {
    case EIndexAnswer::found:
      *o_CNIDP = indexedCNID;
      *o_isFoundP = true;
      return true;
    case EIndexAnswer::notFound:
      return true;
    case EIndexAnswer::walk:
      break;
  }
  // A damaged list can run round a cycle for as many steps as the table has CNIDs: a bad name
  // met on the way is logged once, when the walk ends.
  CNID badNameCNID = k_noCNID;
  UInt32 steps = 0;
  auto endWalk = [&](bool i_result) REQUIRES(i_tableP->m_tableLock) {
    size_t length = 0;
    if (badNameCNID != k_noCNID) (void)GetNameForCNIDEntry(i_tableP, badNameCNID, &length);
    if (i_result && badNameCNID == k_noCNID) NoteFolderWalk(i_tableP, i_parentCNID, steps);
    return i_result;
  };
  for (CNID child = CNIDGet32(Record(i_tableP, i_parentCNID).m_childCNID); child != k_noCNID;
       child = CNIDGet32(Record(i_tableP, child).m_siblingCNID)) {
    if (!LinkIsInRange(i_tableP, i_parentCNID, child, __func__)) return endWalk(false);
    if (++steps > HighestCNID(i_tableP)) {
      endWalk(false);
      LogEndlessList(i_parentCNID, __func__);
      return false;
    }
    size_t length = 0;
    const char* nameP = NameOfCNIDEntry(i_tableP, child, &length);
    if (nameP == nullptr && badNameCNID == k_noCNID && CNIDGet32(Record(i_tableP, child).m_nameOffset) != 0)
      badNameCNID = child;
    if (nameP != nullptr && NamesAreEqual(nameP, i_nameP)) {
      *o_CNIDP = child;
      *o_isFoundP = true;
      return endWalk(true);
    }
  }
  return endWalk(true);
}

[[nodiscard]] static bool GetNextNewCNID(CNIDTable* i_tableP, CNID* o_CNIDP) {
  *o_CNIDP = k_noCNID;
  CNID next = CNIDGet32(*i_tableP->m_nextCNIDAssignmentP);
  if (next > k_lastAssignableCNID) {
    LogMessage("%s: out of CNIDs.\n", __func__);
    return false;
  }
  *o_CNIDP = next;
  return true;
}

[[nodiscard]] static bool AddCNIDEntry(CNIDTable* io_tableP, UInt16 i_storageElem, UInt16 i_device,
                         CNID i_parentCNID, const char* i_nameP, CNID* o_CNIDP) REQUIRES(io_tableP->m_tableLock) {
  *o_CNIDP = k_noCNID;
  CNID cnid = k_noCNID;
  if (!GetNextNewCNID(io_tableP, &cnid)) {
    LogMessage("%s: out of CNID's!\n", __func__);
    return false;
  }
  if (RecordIsInUse(io_tableP, cnid)) {
    LogMessage("%s: CNID %lu is already in use.\n", __func__, static_cast<unsigned long>(cnid));
    return false;
  }
  BeforeCNIDChange(io_tableP, cnid, true);
  CNIDSet32(*io_tableP->m_nextCNIDAssignmentP, cnid + 1);
  if (cnid + 1 >= CNIDGet32(*io_tableP->m_CNIDMappingTableLenP) && !GrowCNIDMappingFile(io_tableP)) {
    LogMessage("%s: could not grow CNID mapping file.\n", __func__);
    CNIDSet32(*io_tableP->m_nextCNIDAssignmentP, cnid);
    return false;
  }
  UInt32 nameOffset = 0;
  if (!AddNameToEndOfMap(io_tableP, i_nameP, 0, &nameOffset)) {
    LogMessage("%s: error adding name to end of the name soup map.\n", __func__);
    CNIDSet32(*io_tableP->m_nextCNIDAssignmentP, cnid);
    return false;
  }
  CNIDMapping& parent = Record(io_tableP, i_parentCNID);
  CNIDMapping& record = Record(io_tableP, cnid);
  CNIDSet16(record.m_storageElem, i_storageElem);
  CNIDSet16(record.m_device, i_device);
  CNIDSet32(record.m_nameOffset, nameOffset);
  CNIDSet32(record.m_parentCNID, i_parentCNID);
  record.m_siblingCNID = parent.m_childCNID;
  CNIDSet32(record.m_childCNID, k_noCNID);
  CNIDSet32(parent.m_childCNID, cnid);
  CNIDSet32(*io_tableP->m_CNIDMappingTableUsedP, CNIDGet32(*io_tableP->m_CNIDMappingTableUsedP) + 1);
  if (cnid > HighestCNID(io_tableP)) CNIDSet32(*io_tableP->m_highestCNIDP, cnid);
  AfterCNIDChange(io_tableP, cnid);
  *o_CNIDP = cnid;
  return true;
}

[[nodiscard]] static bool FindLinkingCNID(CNIDTable* i_tableP, CNID i_CNID, CNID* o_linkingCNIDP, bool* o_isParentLinkP) {
  *o_linkingCNIDP = k_noCNID;
  *o_isParentLinkP = false;
  CNID parentCNID = CNIDGet32(Record(i_tableP, i_CNID).m_parentCNID);
  if (!LinkIsInRange(i_tableP, i_CNID, parentCNID, __func__)) return false;
  CNID child = CNIDGet32(Record(i_tableP, parentCNID).m_childCNID);
  if (child == i_CNID) {
    *o_linkingCNIDP = parentCNID;
    *o_isParentLinkP = true;
    return true;
  }
  UInt32 steps = 0;
  while (child != k_noCNID && CNIDIsInRange(i_tableP, child) && ++steps <= HighestCNID(i_tableP)) {
    CNID sibling = CNIDGet32(Record(i_tableP, child).m_siblingCNID);
    if (sibling == i_CNID) {
      *o_linkingCNIDP = child;
      return true;
    }
    child = sibling;
  }
  LogMessage("%s: CNID Table is inconsistant.\n", __func__);
  return false;
}

static void UnlinkCNID(CNIDTable* io_tableP, CNID i_CNID, CNID i_linkingCNID, bool i_isParentLink) {
  CNIDMapping& linking = Record(io_tableP, i_linkingCNID);
  UInt32 sibling = Record(io_tableP, i_CNID).m_siblingCNID;
  if (i_isParentLink)
    linking.m_childCNID = sibling;
  else
    linking.m_siblingCNID = sibling;
}

static void ZeroCNIDEntry(CNIDTable* io_tableP, CNID i_CNID) REQUIRES(io_tableP->m_tableLock) {
  BeforeCNIDChange(io_tableP, i_CNID, true);
  size_t length = 0;
  char* nameP = const_cast<char*>(GetNameForCNIDEntry(io_tableP, i_CNID, &length));
  if (nameP != nullptr) memset(nameP, 0, length);
  memset(&Record(io_tableP, i_CNID), 0, sizeof(CNIDMapping));
}

// The fixed records 1 and 2 frame the tree; no request may delete or move them.
[[nodiscard]] static bool CNIDIsDeletable(CNIDTable* i_tableP, CNID i_CNID, const char* i_callerP) {
  if (i_CNID > HighestCNID(i_tableP)) {
    LogMessage(k_outOfRangeText, i_callerP, static_cast<long>(i_CNID),
               static_cast<long>(HighestCNID(i_tableP)));
    return false;
  }
  if (i_CNID < k_firstItemCNID || !RecordIsInUse(i_tableP, i_CNID)) {
    LogMessage(k_invalidCNIDText, i_callerP, static_cast<long>(i_CNID));
    return false;
  }
  return true;
}

// Iterative, so that no depth of tree can exhaust the stack. Every record reached is zeroed
// before its links are followed further, so a damaged table that links back into the walk
// meets only free records and the walk ends. A record whose parent is not the one it was
// reached from belongs elsewhere and is left alone.
static void DeleteCNIDTreeLoop(CNIDTable* io_tableP, CNID i_CNID, CNID i_linkingCNID, bool i_isParentLink) REQUIRES(io_tableP->m_tableLock) {
  struct SPending {
    CNID m_CNID;
    CNID m_parentCNID;
    bool m_isChild;
  };
  UnlinkCNID(io_tableP, i_CNID, i_linkingCNID, i_isParentLink);
  std::vector<SPending> pending;
  CNID firstChild = CNIDGet32(Record(io_tableP, i_CNID).m_childCNID);
  ZeroCNIDEntry(io_tableP, i_CNID);
  if (firstChild != k_noCNID) pending.push_back({firstChild, i_CNID, true});
  while (!pending.empty()) {
    SPending entry = pending.back();
    pending.pop_back();
    bool isDeletable = CNIDIsDeletable(io_tableP, entry.m_CNID, __func__);
    if (isDeletable && CNIDGet32(Record(io_tableP, entry.m_CNID).m_parentCNID) != entry.m_parentCNID) {
      LogMessage("%s: CNID %lu is linked from CNID %lu but is not its child.\n", __func__,
                 static_cast<unsigned long>(entry.m_CNID), static_cast<unsigned long>(entry.m_parentCNID));
      isDeletable = false;
    }
    if (!isDeletable) {
      LogMessage(entry.m_isChild ? "%s: error deleteing child CNID.\n" : "%s: error deleteing sibling CNID.\n",
                 __func__);
      continue;
    }
    CNIDMapping& record = Record(io_tableP, entry.m_CNID);
    CNID child = CNIDGet32(record.m_childCNID);
    CNID sibling = CNIDGet32(record.m_siblingCNID);
    ZeroCNIDEntry(io_tableP, entry.m_CNID);
    if (sibling != k_noCNID) pending.push_back({sibling, entry.m_parentCNID, false});
    if (child != k_noCNID) pending.push_back({child, entry.m_CNID, true});
  }
}

// ---- The GUID-to-table list

// Runs at start-up, before any thread that could use the list exists.
bool InitializeCNIDTables() NO_THREAD_SAFETY_ANALYSIS {
  while (g_CNIDTableForChangerListP != nullptr) {
    CNIDTableForChanger* entryP = g_CNIDTableForChangerListP;
    g_CNIDTableForChangerListP = entryP->m_linkP;
    free(entryP);
  }
  // The list's lock is initialised statically: initialising it again is undefined.
  return true;
}

bool AddCNIDTableForChangerMapping(ChangerData* i_changerDataP) {
  ScopedRWLock listLock(g_CNIDTableForChangerListRWLock, __func__, k_listUnlockText);
  if (!listLock.WriteLock(k_listWriteLockText)) return false;
  CNIDTableForChanger* entryP = static_cast<CNIDTableForChanger*>(calloc(1, sizeof(CNIDTableForChanger)));
  if (entryP == nullptr) {
    LogMessage("%s: unable to allocate CNIDTableForChanger.\n", __func__);
    return false;
  }
  entryP->m_changerGUID = i_changerDataP->m_changerGUID;
  entryP->m_CNIDTableP = i_changerDataP->m_CNIDTableP;
  entryP->m_linkP = g_CNIDTableForChangerListP;
  g_CNIDTableForChangerListP = entryP;
  return true;
}

bool RemoveCNIDTableForChanger(ChangerData* i_changerDataP) {
  ScopedRWLock listLock(g_CNIDTableForChangerListRWLock, __func__, k_listUnlockText);
  if (!listLock.WriteLock(k_listWriteLockText)) return false;
  CNIDTableForChanger** linkPP = &g_CNIDTableForChangerListP;
  while (*linkPP != nullptr) {
    CNIDTableForChanger* entryP = *linkPP;
    if (entryP->m_changerGUID == i_changerDataP->m_changerGUID) {
      *linkPP = entryP->m_linkP;
      free(entryP);
    } else {
      linkPP = &entryP->m_linkP;
    }
  }
  return true;
}

bool LookupCNIDTableForChanger(UInt64 i_changerGUID, CNIDTable** o_CNIDTablePP) {
  *o_CNIDTablePP = nullptr;
  for (CNIDTableForChanger* entryP = g_CNIDTableForChangerListP; entryP != nullptr; entryP = entryP->m_linkP) {
    if (entryP->m_changerGUID == i_changerGUID) {
      *o_CNIDTablePP = entryP->m_CNIDTableP;
      return true;
    }
  }
  LogMessage("%s: CNIDTable-for-changer mapping table didn't contain the GUID 0x%016llX.\n", __func__,
             static_cast<unsigned long long>(i_changerGUID));
  return false;
}

// ---- A changer's table

// Logs in the name of its caller, the set-up the caller asked for.
[[nodiscard]] static bool SetUpCNIDTable(ChangerData* i_changerDataP, bool i_readOnly, const char* i_callerP) {
  // The store's set-up is repeated until it succeeds; a table already in place stays.
  if (i_changerDataP->m_CNIDTableP != nullptr) return true;
  CNIDTable* tableP = new (std::nothrow) CNIDTable{};
  if (tableP == nullptr) {
    LogMessage("%s: unable to allocate CNID Table.\n", i_callerP);
    return false;
  }
  tableP->m_mappingFileDesc = -1;
  tableP->m_nameSoupFileDesc = -1;
  AttachFolderIndex(tableP);
  char changerDirPath[1024];
  OSStatus err = FSRefMakePath(&i_changerDataP->m_changerDir, reinterpret_cast<UInt8*>(changerDirPath),
                               sizeof changerDirPath);
  if (err != noErr) {
    LogMessage("%s: unable convert the changer directory reference to a path (err = %ld).\n", i_callerP,
               static_cast<long>(err));
    TearDownCNIDTable(tableP);
    return false;
  }
  bool isNew = false;
  if (!MMapCNIDMappingFile(changerDirPath, i_readOnly, tableP, &isNew)) {
    LogMessage("%s: uanble to memory map the CNID mapping table file.\n", i_callerP);
    TearDownCNIDTable(tableP);
    return false;
  }
  if (!MMapNameSoupFile(changerDirPath, i_readOnly, tableP)) {
    LogMessage("%s: uanble to memory map the name soup file.\n", i_callerP);
    TearDownCNIDTable(tableP);
    return false;
  }
  if (isNew && !WriteNewCNIDTable(tableP)) {
    TearDownCNIDTable(tableP);
    return false;
  }
  if (!isNew && !i_readOnly) RepairCNIDTable(tableP);
  i_changerDataP->m_CNIDTableP = tableP;
  if (!AddCNIDTableForChangerMapping(i_changerDataP)) {
    LogMessage("%s: unable to add CNID table for changer mapping 0x%016llX.\n", i_callerP,
               static_cast<unsigned long long>(i_changerDataP->m_changerGUID));
    i_changerDataP->m_CNIDTableP = nullptr;
    TearDownCNIDTable(tableP);
    return false;
  }
  return true;
}

bool InitializeCNIDTable(ChangerData* i_changerDataP) { return SetUpCNIDTable(i_changerDataP, false, __func__); }

bool OpenCNIDTableForReading(ChangerData* i_changerDataP) { return SetUpCNIDTable(i_changerDataP, true, __func__); }

bool DisposeCNIDTable(ChangerData* i_changerDataP) {
  if (i_changerDataP->m_CNIDTableP == nullptr) return true;
  bool removed = RemoveCNIDTableForChanger(i_changerDataP);
  if (!removed) {
    // Still listed: a request could find it, so it must stay mapped.
    LogMessage("%s: unable to remove the CNID table of changer 0x%016llX from the list.\n", __func__,
               static_cast<unsigned long long>(i_changerDataP->m_changerGUID));
    return false;
  }
  TearDownCNIDTable(i_changerDataP->m_CNIDTableP);
  i_changerDataP->m_CNIDTableP = nullptr;
  return true;
}

// ---- Requests

static constexpr LockFailText k_tableLockText = "%s: unable to lock the CNID table (err = %d).\n";
static constexpr LockFailText k_tableUnlockText = "%s: unable to unlock the CNID table (err = %d).\n";

// A table's lock for one request's scope, taken as the guard is made and logged under the
// request's name when it cannot be; the request checks it and returns at once when not held.
// The annotation names the table the request looked up, so the lock rules of everything the
// request then does with that table are checked as before.
struct CNIDTableForWriting {};
struct CNIDTableForReading {};
class SCOPED_CAPABILITY CNIDTableLock {
 public:
  CNIDTableLock(CNIDTable* i_tableP, const char* i_functionP, CNIDTableForWriting)
      ACQUIRE(i_tableP->m_tableLock) NO_THREAD_SAFETY_ANALYSIS
      : m_scope(i_tableP->m_tableLock, i_functionP, k_tableUnlockText) {
    (void)m_scope.WriteLock(k_tableLockText);  // logged; the request checks IsHeld
  }
  CNIDTableLock(CNIDTable* i_tableP, const char* i_functionP, CNIDTableForReading)
      ACQUIRE_SHARED(i_tableP->m_tableLock) NO_THREAD_SAFETY_ANALYSIS
      : m_scope(i_tableP->m_tableLock, i_functionP, k_tableUnlockText) {
    (void)m_scope.ReadLock(k_tableLockText);  // logged; the request checks IsHeld
  }
  ~CNIDTableLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
  CNIDTableLock(const CNIDTableLock&) = delete;
  CNIDTableLock& operator=(const CNIDTableLock&) = delete;
  [[nodiscard]] bool IsHeld() const { return m_scope.m_isHeld; }

 private:
  ScopedRWLock m_scope;
};
static constexpr CNIDTableForWriting k_forWriting{};
static constexpr CNIDTableForReading k_forReading{};

static constexpr LockFailText k_pathListLockText = "%s: unable to get write lock on list r/w lock (err = %d).\n";
static constexpr LockFailText k_pathListUnlockText =
    "%s: unable to release read-write lock on list mutex (err = %d).\n";

// The opening step of the path, move and delete requests, the caller holding g_listRWLock: the
// table of a listed changer (and its record when asked for); null, logged under the request's
// name, when either is missing. A CNIDTableLock then takes the table's lock in one line.
[[nodiscard]] static CNIDTable* OpenCNIDRequest(UInt64 i_changerGUID, const char* i_callerP,
                                                ChangerData** o_changerDataPP = nullptr) REQUIRES_SHARED(g_listRWLock) {
  if (o_changerDataPP != nullptr) *o_changerDataPP = nullptr;
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage(k_changerNotListedText, i_callerP);
    return nullptr;
  }
  if (changerDataP->m_CNIDTableP == nullptr) {
    LogMessage("%s: changer 0x%016llX has no CNID table.\n", i_callerP,
               static_cast<unsigned long long>(i_changerGUID));
    return nullptr;
  }
  if (o_changerDataPP != nullptr) *o_changerDataPP = changerDataP;
  return changerDataP->m_CNIDTableP;
}

[[nodiscard]] static bool CNIDIsDirectory(CNIDTable* i_tableP, CNID i_CNID, const char* i_callerP) {
  if (CNIDIsInRange(i_tableP, i_CNID) && RecordIsInUse(i_tableP, i_CNID)) return true;
  LogMessage("%s: parent CNID %lu is not an item of the table.\n", i_callerP, static_cast<unsigned long>(i_CNID));
  return false;
}

// The list lock is taken only when the caller lacks it, which the analysis cannot follow.
bool LookupCNIDByParentCNIDAndName(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, bool i_needLock,
                                   CNID i_parentCNID, const char* i_nameP, bool /*i_isNewEntry*/, CNID* o_CNIDP,
                                   CNID* o_parentCNIDP) NO_THREAD_SAFETY_ANALYSIS {
  *o_CNIDP = k_noCNID;
  *o_parentCNIDP = k_noCNID;
  ScopedRWLock listLock(g_CNIDTableForChangerListRWLock, __func__, k_listUnlockText);
  if (i_needLock && !listLock.WriteLock(k_listWriteLockText)) return false;
  CNIDTable* tableP = nullptr;
  if (!LookupCNIDTableForChanger(i_changerGUID, &tableP)) {
    LogMessage("%s: unable to lookup CNID table for changer 0x%016llX.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  CNIDTableLock tableLock(tableP, __func__, k_forWriting);
  if (!tableLock.IsHeld()) return false;
  if (!CNIDTableIsSound(tableP, __func__) || !CNIDIsDirectory(tableP, i_parentCNID, __func__) ||
      !NameIsAcceptable(i_nameP, __func__))
    return false;
  CNID cnid = k_noCNID;
  CNID parentCNID = k_noCNID;
  bool isFound = false;
  if (!FindCNIDFromParentCNIDAndName(tableP, i_parentCNID, i_nameP, &cnid, &parentCNID, &isFound)) return false;
  if (!isFound && !AddCNIDEntry(tableP, i_storageElem, i_device, i_parentCNID, i_nameP, &cnid)) {
    LogMessage("%s: error creating new CNID record.\n", __func__);
    return false;
  }
  *o_CNIDP = cnid;
  *o_parentCNIDP = CNIDGet32(Record(tableP, cnid).m_parentCNID);
  return true;
}

bool LookupCNIDsForDirEnt(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, CNID i_parentCNID,
                          const void* i_dirEntriesP, void* o_dirEntriesP, UInt32 i_length) {
  ScopedRWLock listLock(g_CNIDTableForChangerListRWLock, __func__, k_listUnlockText);
  if (!listLock.WriteLock(k_listWriteLockText)) return false;
  const UInt8* inP = static_cast<const UInt8*>(i_dirEntriesP);
  UInt8* outP = static_cast<UInt8*>(o_dirEntriesP);
  memset(outP, 0, k_dirEntBlockSize);
  // The output has room for one block; input beyond it is not taken.
  UInt32 length = i_length < k_dirEntBlockSize ? i_length : k_dirEntBlockSize;
  UInt32 consumed = 0;
  while (consumed < length) {
    UInt16 recordLength = 0;
    if (length - consumed >= k_dirEntryNameOffset)
      memcpy(&recordLength, inP + consumed + offsetof(SCNIDDirEntry, m_recordLength), sizeof recordLength);
    if (recordLength == 0 && length - consumed >= k_dirEntryNameOffset) break;
    if (recordLength < k_dirEntryNameOffset || recordLength > length - consumed) {
      LogMessage("%s: the directory entry at offset %lu does not fit the block.\n", __func__,
                 static_cast<unsigned long>(consumed));
      break;
    }
    memcpy(outP + consumed, inP + consumed, recordLength);
    const char* nameP = reinterpret_cast<const char*>(inP + consumed + k_dirEntryNameOffset);
    size_t nameRoom = recordLength - k_dirEntryNameOffset;
    CNID cnid = k_noCNID;
    CNID parentCNID = k_noCNID;
    if (strnlen(nameP, nameRoom) == nameRoom) {
      LogMessage("%s: the name of the directory entry at offset %lu is not terminated.\n", __func__,
                 static_cast<unsigned long>(consumed));
    } else if (LookupCNIDByParentCNIDAndName(i_changerGUID, i_storageElem, i_device, false, i_parentCNID, nameP,
                                             false, &cnid, &parentCNID)) {
      memcpy(outP + consumed + offsetof(SCNIDDirEntry, m_fileNumber), &cnid, sizeof cnid);
    }
    consumed += recordLength;
  }
  return true;
}

bool PathFromCNID(UInt64 i_changerGUID, CNID i_CNID, char** o_pathPP, UInt16* o_pathLengthP) {
  *o_pathPP = nullptr;
  if (o_pathLengthP != nullptr) *o_pathLengthP = 0;
  ScopedRWLock listLock(g_listRWLock, __func__, k_pathListUnlockText);
  if (!listLock.ReadLock(k_pathListLockText)) return false;
  ChangerData* changerDataP = nullptr;
  CNIDTable* tableP = OpenCNIDRequest(i_changerGUID, __func__, &changerDataP);
  if (tableP == nullptr) return false;
  const char* mountPathP = changerDataP->m_changerMountPathP.load();
  if (mountPathP == nullptr) {
    LogMessage("%s: the volume of changer 0x%016llX is not mounted.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  CNIDTableLock tableLock(tableP, __func__, k_forReading);
  if (!tableLock.IsHeld()) return false;
  if (!CNIDTableIsSound(tableP, __func__)) return false;
  if (!CNIDIsInRange(tableP, i_CNID)) {
    LogMessage("%s: CNID %lu is not in the table.\n", __func__, static_cast<unsigned long>(i_CNID));
    return false;
  }
  struct SSegment {
    const char* m_nameP;
    size_t m_length;
  };
  std::vector<SSegment> segments;
  size_t segmentsLength = 0;
  size_t mountPathLength = strlen(mountPathP);
  for (CNID cnid = i_CNID; cnid != k_rootCNID;) {
    // A chain that meets CNID 1 or runs longer than the table has records never reaches the root.
    if (cnid == k_rootParentCNID || segments.size() >= HighestCNID(tableP)) {
      LogMessage("%s: the parent chain of CNID %lu does not reach the root.\n", __func__,
                 static_cast<unsigned long>(i_CNID));
      return false;
    }
    size_t length = 0;
    const char* nameP = GetNameForCNIDEntry(tableP, cnid, &length);
    if (nameP == nullptr) {
      LogMessage("%s: CNID %lu has no name.\n", __func__, static_cast<unsigned long>(cnid));
      return false;
    }
    segments.push_back({nameP, length});
    segmentsLength += length + 1;
    // Checked at every step, so that a parent cycle ends here too, long before the table does.
    if (mountPathLength + segmentsLength + 1 > k_maxCNIDPathLength) {
      LogMessage("%s: the path of CNID %lu is longer than a reply can carry.\n", __func__,
                 static_cast<unsigned long>(i_CNID));
      return false;
    }
    CNID parentCNID = CNIDGet32(Record(tableP, cnid).m_parentCNID);
    if (!LinkIsInRange(tableP, cnid, parentCNID, __func__)) return false;
    cnid = parentCNID;
  }
  size_t pathLength = mountPathLength + segmentsLength;
  if (pathLength + 1 > k_maxCNIDPathLength) {
    LogMessage("%s: the path of CNID %lu is longer than a reply can carry.\n", __func__,
               static_cast<unsigned long>(i_CNID));
    return false;
  }
  char* pathP = static_cast<char*>(malloc(pathLength + 1));
  if (pathP == nullptr) {
    LogMessage("%s: could not allocate string for path (len = %d)\n", __func__, static_cast<int>(pathLength + 1));
    return false;
  }
  char* endP = stpcpy(pathP, mountPathP);
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    *endP++ = '/';
    memcpy(endP, it->m_nameP, it->m_length);
    endP += it->m_length;
  }
  *endP = 0;
  *o_pathPP = pathP;
  if (o_pathLengthP != nullptr) *o_pathLengthP = static_cast<UInt16>(pathLength);
  return true;
}

bool MoveRenameCNID(UInt64 i_changerGUID, CNID /*i_fromParentCNID*/, CNID i_CNID, const char* /*i_fromNameP*/,
                    CNID i_toParentCNID, const char* i_toNameP) {
  ScopedRWLock listLock(g_listRWLock, __func__, k_pathListUnlockText);
  if (!listLock.ReadLock(k_pathListLockText)) return false;
  CNIDTable* tableP = OpenCNIDRequest(i_changerGUID, __func__);
  if (tableP == nullptr) return false;
  CNIDTableLock tableLock(tableP, __func__, k_forWriting);
  if (!tableLock.IsHeld()) return false;
  if (!CNIDTableIsSound(tableP, __func__) || !CNIDIsDeletable(tableP, i_CNID, __func__) ||
      !CNIDIsDirectory(tableP, i_toParentCNID, __func__) || !NameIsAcceptable(i_toNameP, __func__))
    return false;
  // The record, not the request, tells where the item is and what it is called now.
  size_t oldLength = 0;
  const char* oldNameP = GetNameForCNIDEntry(tableP, i_CNID, &oldLength);
  if (oldNameP == nullptr) return false;
  UInt32 oldOffset = CNIDGet32(Record(tableP, i_CNID).m_nameOffset);
  CNID fromParentCNID = CNIDGet32(Record(tableP, i_CNID).m_parentCNID);
  bool isMove = fromParentCNID != i_toParentCNID;
  CNID linkingCNID = k_noCNID;
  bool isParentLink = false;
  if (isMove) {
    UInt32 steps = 0;
    for (CNID cnid = i_toParentCNID; cnid != k_rootCNID && cnid != k_rootParentCNID;
         cnid = CNIDGet32(Record(tableP, cnid).m_parentCNID)) {
      if (cnid == i_CNID || ++steps > HighestCNID(tableP) || !CNIDIsInRange(tableP, cnid)) {
        LogMessage("%s: CNID %lu cannot move below itself.\n", __func__, static_cast<unsigned long>(i_CNID));
        return false;
      }
    }
    if (!FindLinkingCNID(tableP, i_CNID, &linkingCNID, &isParentLink)) {
      LogMessage("%s: could not find linking CNID.\n", __func__);
      return false;
    }
  }
  bool isRename = !NamesAreEqual(oldNameP, i_toNameP);
  if (!isRename && !isMove) return true;
  BeforeCNIDChange(tableP, i_CNID, false);
  if (isRename) {
    size_t newLength = strlen(i_toNameP);
    if (newLength > oldLength) {
      // Appended before the old name is cleared, so a failed growth loses nothing.
      UInt32 newOffset = 0;
      if (!AddNameToEndOfMap(tableP, i_toNameP, newLength, &newOffset)) {
        LogMessage("%s: error adding name to end of name soup.\n", __func__);
        AfterCNIDChange(tableP, i_CNID);
        return false;
      }
      memset(tableP->m_nameSoupP + oldOffset, 0, oldLength);
      CNIDSet32(Record(tableP, i_CNID).m_nameOffset, newOffset);
    } else {
      memset(tableP->m_nameSoupP + oldOffset, 0, oldLength);
      memcpy(tableP->m_nameSoupP + oldOffset, i_toNameP, newLength);
    }
  }
  if (isMove) {
    UnlinkCNID(tableP, i_CNID, linkingCNID, isParentLink);
    CNIDMapping& record = Record(tableP, i_CNID);
    CNIDMapping& toParent = Record(tableP, i_toParentCNID);
    CNIDSet32(record.m_parentCNID, i_toParentCNID);
    record.m_siblingCNID = toParent.m_childCNID;
    CNIDSet32(toParent.m_childCNID, i_CNID);
  }
  AfterCNIDChange(tableP, i_CNID);
  return true;
}

// Checks that a CNID may go and finds the entry that links to it; the caller holds the table's
// lock for writing and names itself and its not-found text for the logs.
[[nodiscard]] static bool FindDeletableCNIDLink(CNIDTable* i_tableP, CNID i_CNID, const char* i_callerP, LogText<"s"> i_notFoundText,
                                  CNID* o_linkingCNIDP, bool* o_isParentLinkP) {
  *o_linkingCNIDP = k_noCNID;
  *o_isParentLinkP = false;
  if (!CNIDTableIsSound(i_tableP, i_callerP) || !CNIDIsDeletable(i_tableP, i_CNID, i_callerP)) return false;
  if (!FindLinkingCNID(i_tableP, i_CNID, o_linkingCNIDP, o_isParentLinkP)) {
    LogMessage(i_notFoundText, i_callerP);
    return false;
  }
  return true;
}

bool DeleteCNID(UInt64 i_changerGUID, CNID i_CNID) {
  ScopedRWLock listLock(g_listRWLock, __func__, k_pathListUnlockText);
  if (!listLock.ReadLock(k_pathListLockText)) return false;
  CNIDTable* tableP = OpenCNIDRequest(i_changerGUID, __func__);
  if (tableP == nullptr) return false;
  CNIDTableLock tableLock(tableP, __func__, k_forWriting);
  if (!tableLock.IsHeld()) return false;
  CNID linkingCNID = k_noCNID;
  bool isParentLink = false;
  if (!FindDeletableCNIDLink(tableP, i_CNID, __func__, "%s: error finding linking CNID.\n", &linkingCNID,
                             &isParentLink))
    return false;
  // ZeroCNIDEntry takes each record out of the index.
  UnlinkCNID(tableP, i_CNID, linkingCNID, isParentLink);
  ZeroCNIDEntry(tableP, i_CNID);
  AfterCNIDChange(tableP, i_CNID);
  return true;
}

// The caller holds g_listRWLock and the table's lock for writing.
[[nodiscard]] static bool DeleteCNIDTreeInTable(CNIDTable* io_tableP, CNID i_CNID, const char* i_callerP) REQUIRES(io_tableP->m_tableLock) {
  CNID linkingCNID = k_noCNID;
  bool isParentLink = false;
  if (!FindDeletableCNIDLink(io_tableP, i_CNID, i_callerP, "%s: could not find linking CNID.\n", &linkingCNID,
                             &isParentLink))
    return false;
  // ZeroCNIDEntry takes each record out of the index.
  DeleteCNIDTreeLoop(io_tableP, i_CNID, linkingCNID, isParentLink);
  AfterCNIDChange(io_tableP, i_CNID);
  return true;
}

// The list lock is kept for the whole run, not only for the look-up: the table lives only as
// long as its changer stays listed.
// The list lock is taken only when the caller lacks it, which the analysis cannot follow.
bool DeleteCNIDTree(UInt64 i_changerGUID, CNID i_CNID, bool i_haveListLock) NO_THREAD_SAFETY_ANALYSIS {
  ScopedRWLock listLock(g_listRWLock, __func__, "%s: unable to release read lock on list mutex (err = %d).\n");
  if (!i_haveListLock &&
      !listLock.ReadLock("%s: unable to get read lock on list r/w lock (err = %d).\n"))
    return false;
  CNIDTable* tableP = OpenCNIDRequest(i_changerGUID, __func__);
  if (tableP == nullptr) return false;
  CNIDTableLock tableLock(tableP, __func__, k_forWriting);
  if (!tableLock.IsHeld()) return false;
  return DeleteCNIDTreeInTable(tableP, i_CNID, __func__);
}

// Like DeleteCNIDTree, the list lock (when taken here) is kept for the whole run.
// As for DeleteCNIDTree, the analysis cannot follow the conditional list lock.
bool DeleteCNIDTreeByDeviceFile(UInt64 i_changerGUID, const char* i_deviceFileNameP, bool i_haveListLock)
    NO_THREAD_SAFETY_ANALYSIS {
  ScopedRWLock listLock(g_listRWLock, __func__, "%s: unable to release read lock on list mutex (err = %d).\n");
  if (!i_haveListLock &&
      !listLock.ReadLock("%s: unable to get read lock on list r/w lock (err = %d).\n"))
    return false;
  ChangerData* changerDataP = nullptr;
  CNIDTable* tableP = OpenCNIDRequest(i_changerGUID, __func__, &changerDataP);
  if (tableP == nullptr) return false;
  FSRef deviceFileRef;
  if (!GetFSRefForDeviceFile(&changerDataP->m_changerDevicesDir, i_deviceFileNameP, &deviceFileRef)) {
    LogMessage("%s: error finding FSRef for device file.\n", __func__);
    return false;
  }
  char deviceFilePath[1024];
  char devicesDirPath[1024];
  OSStatus err = FSRefMakePath(&deviceFileRef, reinterpret_cast<UInt8*>(deviceFilePath), sizeof deviceFilePath);
  if (err != noErr) {
    LogMessage("%s: error converting FSRef to path for device file (err = %d).\n", __func__, int(err));
    return false;
  }
  err = FSRefMakePath(&changerDataP->m_changerDevicesDir, reinterpret_cast<UInt8*>(devicesDirPath), sizeof devicesDirPath);
  if (err != noErr) {
    LogMessage("%s: error converting FSRef to path for changer root (err = %d).\n", __func__, int(err));
    return false;
  }
  size_t rootLength = strlen(devicesDirPath);
  if (strncmp(deviceFilePath, devicesDirPath, rootLength) != 0 || deviceFilePath[rootLength] != '/') {
    LogMessage("%s: error converting FSRef to path for device file (err = %d).\n", __func__, int(paramErr));
    return false;
  }
  CNIDTableLock tableLock(tableP, __func__, k_forWriting);
  if (!tableLock.IsHeld()) return false;
  if (!CNIDTableIsSound(tableP, __func__)) return false;
  // Folders of the changer volume, then the device file under its display name.
  CNID cnid = k_rootCNID;
  char* segmentP = deviceFilePath + rootLength + 1;
  for (;;) {
    char* slashP = strchr(segmentP, '/');
    if (slashP != nullptr) {
      *slashP = 0;
    } else {
      char* separatorP = strrchr(segmentP, 0x01);
      if (separatorP == nullptr) {
        LogMessage("%s: no proper device file at end of path chain.\n", __func__);
        return false;
      }
      *separatorP = 0;
    }
    CNID parentCNID = k_noCNID;
    bool isFound = false;
    if (!FindCNIDFromParentCNIDAndName(tableP, cnid, segmentP, &cnid, &parentCNID, &isFound) || !isFound) return false;
    if (slashP == nullptr) break;
    segmentP = slashP + 1;
  }
  return DeleteCNIDTreeInTable(tableP, cnid, __func__);
}

// ---- Measurements and checks

bool SetCNIDFolderIndexUse(UInt64 i_changerGUID, bool i_isUsed) {
  ScopedRWLock listLock(g_CNIDTableForChangerListRWLock, __func__, k_listUnlockText);
  if (!listLock.WriteLock(k_listWriteLockText)) return false;
  CNIDTable* tableP = nullptr;
  if (!LookupCNIDTableForChanger(i_changerGUID, &tableP)) return false;
  CNIDTableLock tableLock(tableP, __func__, k_forWriting);
  if (!tableLock.IsHeld()) return false;
  if (tableP->m_indexP == nullptr) return !i_isUsed;
  tableP->m_indexP->m_isUsed = i_isUsed;
  DropFolderIndex(tableP->m_indexP);
  return true;
}

bool FindCNIDInFolder(UInt64 i_changerGUID, CNID i_parentCNID, const char* i_nameP, bool i_useIndex, CNID* o_CNIDP,
                      bool* o_isFoundP) {
  *o_CNIDP = k_noCNID;
  *o_isFoundP = false;
  ScopedRWLock listLock(g_CNIDTableForChangerListRWLock, __func__, k_listUnlockText);
  if (!listLock.WriteLock(k_listWriteLockText)) return false;
  CNIDTable* tableP = nullptr;
  if (!LookupCNIDTableForChanger(i_changerGUID, &tableP)) return false;
  CNIDTableLock tableLock(tableP, __func__, k_forWriting);
  if (!tableLock.IsHeld()) return false;
  if (!CNIDTableIsSound(tableP, __func__) || !CNIDIsDirectory(tableP, i_parentCNID, __func__) ||
      !NameIsAcceptable(i_nameP, __func__))
    return false;
  // Walking leaves the index as it is: it is neither used nor built.
  bool wasUsed = tableP->m_indexP != nullptr && tableP->m_indexP->m_isUsed;
  if (!i_useIndex && wasUsed) tableP->m_indexP->m_isUsed = false;
  CNID parentCNID = k_noCNID;
  bool result = FindCNIDFromParentCNIDAndName(tableP, i_parentCNID, i_nameP, o_CNIDP, &parentCNID, o_isFoundP);
  if (wasUsed) tableP->m_indexP->m_isUsed = true;
  return result;
}
