// The repairs of a damaged table, made when it is opened. Each is logged before it writes, and
// none drops a record whose item could still be read.
#include <string.h>

#include "CNIDRecords.h"
#include "LogMessage.h"

static UInt32 CapacityInMapping(const CNIDTable* i_tableP) {
  UInt64 capacity = CNIDGet32(*i_tableP->m_CNIDMappingTableLenP);
  size_t records = RecordsInMapping(i_tableP);
  return static_cast<UInt32>(capacity < records ? capacity : records);
}

// A header zeroed over live records: capacity from the file, the numbering above the last
// record in use, so that no CNID is handed out twice.
static void RebuildCNIDMappingHeader(CNIDTable* io_tableP) {
  if (CNIDGet32(*io_tableP->m_CNIDMappingTableUsedP) != 0 || CNIDGet32(*io_tableP->m_nextCNIDAssignmentP) != 0 ||
      CNIDGet32(*io_tableP->m_highestCNIDP) != 0 || RecordsAreZero(io_tableP))
    return;
  size_t records = RecordsInMapping(io_tableP);
  if (records <= k_firstItemCNID || records > k_lastAssignableCNID + 1u) return;
  UInt32 capacity = static_cast<UInt32>(records);
  CNID lastInUse = k_noCNID;
  for (CNID cnid = k_firstItemCNID; cnid < capacity; ++cnid)
    if (RecordIsInUse(io_tableP, cnid)) lastInUse = cnid;
  CNID next = lastInUse == k_noCNID ? CNID(k_firstItemCNID) : lastInUse + 1;
  LogMessage("%s: the header of the CNID mapping file is zeroed but its records are not; rebuilt for %lu records, "
             "next CNID %lu.\n",
             __func__, static_cast<unsigned long>(capacity), static_cast<unsigned long>(next));
  CNIDSet32(*io_tableP->m_CNIDMappingTableLenP, capacity);
  CNIDSet32(*io_tableP->m_CNIDMappingTableUsedP, next);
  CNIDSet32(*io_tableP->m_nextCNIDAssignmentP, next);
  CNIDSet32(*io_tableP->m_highestCNIDP, lastInUse == k_noCNID ? CNID(k_firstItemCNID) : lastInUse);
}

// A next CNID at or below a record in use would overwrite that record: it goes above the last
// one. Costs one pass over the records from the next CNID up, that is none in a sound table.
static void RepairNextCNID(CNIDTable* io_tableP) {
  CNID next = CNIDGet32(*io_tableP->m_nextCNIDAssignmentP);
  UInt32 capacity = CapacityInMapping(io_tableP);
  if (next < k_firstItemCNID) return;
  CNID lastInUse = k_noCNID;
  for (CNID cnid = next; cnid < capacity; ++cnid)
    if (RecordIsInUse(io_tableP, cnid)) lastInUse = cnid;
  if (lastInUse == k_noCNID) return;
  LogMessage("%s: CNID %lu is in use at or above the next CNID %lu; the next CNID is now %lu.\n", __func__,
             static_cast<unsigned long>(lastInUse), static_cast<unsigned long>(next),
             static_cast<unsigned long>(lastInUse + 1));
  if (lastInUse + 1 >= capacity && !GrowCNIDMappingFile(io_tableP)) {
    LogMessage("%s: could not grow CNID mapping file.\n", __func__);
    return;
  }
  CNIDSet32(*io_tableP->m_nextCNIDAssignmentP, lastInUse + 1);
  if (CNIDGet32(*io_tableP->m_CNIDMappingTableUsedP) < lastInUse + 1)
    CNIDSet32(*io_tableP->m_CNIDMappingTableUsedP, lastInUse + 1);
  if (HighestCNID(io_tableP) < lastInUse) CNIDSet32(*io_tableP->m_highestCNIDP, lastInUse);
}

// A soup header zeroed over its names: the names run up to the last byte in use.
[[nodiscard]] static bool RebuildNameSoupHeader(CNIDTable* io_tableP) {
  size_t area = io_tableP->m_nameSoupFileSize - k_nameSoupHeaderSize;
  size_t last = area;
  for (size_t i = area; i > 0; --i) {
    if (io_tableP->m_nameSoupP[i - 1] != 0) {
      last = i - 1;
      break;
    }
  }
  if (last == area || area > 0xFFFFFFFFu) return false;
  UInt32 used = static_cast<UInt32>(last + 2 < area ? last + 2 : area);
  LogMessage("%s: the header of the name soup file is zeroed but its names are not; rebuilt (used = %lu, "
             "capacity = %lu).\n",
             __func__, static_cast<unsigned long>(used), static_cast<unsigned long>(area));
  CNIDSet32(*io_tableP->m_nameSoupUsedP, used);
  CNIDSet32(*io_tableP->m_nameSoupLenP, static_cast<UInt32>(area));
  return true;
}

// "file names" lost while "CNIDs" kept its records: their names are gone, and new names would
// land at the offsets they still hold. The items go; the numbering stays, so no CNID returns.
static void ClearNamelessCNIDRecords(CNIDTable* io_tableP) {
  size_t area = io_tableP->m_nameSoupFileSize - k_nameSoupHeaderSize;
  if (area < 2 || area > 0xFFFFFFFFu) return;
  UInt32 capacity = CapacityInMapping(io_tableP);
  bool hasItems = false;
  for (CNID cnid = k_firstItemCNID; cnid < capacity && !hasItems; ++cnid) hasItems = RecordIsInUse(io_tableP, cnid);
  if (hasItems)
    LogMessage("%s: the name soup file is empty but the CNID mapping file holds items; their records are cleared, "
               "the next CNID stays %lu.\n",
               __func__, static_cast<unsigned long>(CNIDGet32(*io_tableP->m_nextCNIDAssignmentP)));
  if (capacity > k_rootCNID + 1)
    memset(&Record(io_tableP, k_rootCNID + 1), 0, (capacity - k_rootCNID - 1) * sizeof(CNIDMapping));
  for (CNID cnid : {k_rootParentCNID, k_rootCNID}) {
    if (cnid >= capacity) continue;
    CNIDMapping& record = Record(io_tableP, cnid);
    CNIDSet16(record.m_storageElem, 0xFFFF);
    CNIDSet16(record.m_device, 0xFFFF);
    CNIDSet32(record.m_nameOffset, 1);
    CNIDSet32(record.m_parentCNID, k_rootParentCNID);
    CNIDSet32(record.m_siblingCNID, k_noCNID);
    CNIDSet32(record.m_childCNID, cnid == k_rootParentCNID ? k_rootCNID : k_noCNID);
  }
  memset(io_tableP->m_nameSoupP, 0, 2);
  CNIDSet32(*io_tableP->m_nameSoupUsedP, 2);
  CNIDSet32(*io_tableP->m_nameSoupLenP, static_cast<UInt32>(area));
}

void RepairCNIDTable(CNIDTable* io_tableP) {
  if (io_tableP->m_mappingFileSize < k_CNIDMappingHeaderSize) return;
  RebuildCNIDMappingHeader(io_tableP);
  if (io_tableP->m_nameSoupFileSize >= k_nameSoupHeaderSize && CNIDGet32(*io_tableP->m_nameSoupUsedP) < 2 &&
      !RebuildNameSoupHeader(io_tableP))
    ClearNamelessCNIDRecords(io_tableP);
  RepairNextCNID(io_tableP);
}
