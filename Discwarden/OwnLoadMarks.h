// OwnLoadMarks: which drives hold a disc the daemon loaded for its own use (a probe, the changer
// volume, a format), kept across a restart in root's own folder. A disc mounted when the daemon
// starts looks the same in the mount table whether a user has it on the desktop or the killed
// run left it (Disk Arbitration mounts a disc that arrives while no daemon answers): the mark
// tells the next run to send back its own and keep a user's. Failures are logged; a disc without
// a mark is kept, never forced out from under its user.
#pragma once
#include "platform/CFBase.h"

bool MarkOwnLoad(UInt64 i_changerGUID, UInt16 i_storageElem);
void UnmarkOwnLoad(UInt64 i_changerGUID, UInt16 i_storageElem);
[[nodiscard]] bool IsMarkedOwnLoad(UInt64 i_changerGUID, UInt16 i_storageElem);
