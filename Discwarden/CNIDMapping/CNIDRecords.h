// CNIDRecords: the record and header access that the CNID tables (CNIDTables.cpp) and the repair
// of a damaged table (CNIDRepair.cpp) share. Internal to the CNID mapping: the caller holds the
// table's lock, or has the table to itself while opening it.
#pragma once
#include <stddef.h>

#include "CNIDTables.h"

// Records the mapping file has room for, whatever its header says.
size_t RecordsInMapping(const CNIDTable* i_tableP);
[[nodiscard]] bool RecordsAreZero(const CNIDTable* i_tableP);
// Extends the mapping file by k_CNIDMappingGrowRecords records; false (logged) leaves it as it was.
[[nodiscard]] bool GrowCNIDMappingFile(CNIDTable* io_tableP);
UInt32 HighestCNID(const CNIDTable* i_tableP);
CNIDMapping& Record(CNIDTable* i_tableP, CNID i_CNID);
[[nodiscard]] bool RecordIsInUse(CNIDTable* i_tableP, CNID i_CNID);

// Mends the headers of a table opened for writing: a zeroed mapping or name soup header, names
// lost while records remain, a next CNID at or below a record in use.
void RepairCNIDTable(CNIDTable* io_tableP);
