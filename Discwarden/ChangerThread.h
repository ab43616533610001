// ChangerThread: the thread of each changer. It walks its changer through the initialisation
// states, then idles, polling once a second for changed storage elements and probing them; the
// poll runs at once when work is ready (ChangerData::m_workSignal, a mount's settle running out). It
// alone advances the record's state, and it frees the record when the changer goes away.
#pragma once
#include <atomic>

#include "ChangerData.h"
#include "MountData.h"

// How often a probe that timed out in Disk Arbitration's queue is started again before its disc
// is recorded as unidentified.
constexpr UInt8 k_maxQueuedProbeRetries = 2;

// The longest pause between two idle passes (seconds of the clock).
constexpr double k_idlePassSeconds = 1.0;

// Changer threads started and not yet finished (one per record).
extern std::atomic<int> g_changerThreadCount;

void* RunChangerThread(void* i_argP);
[[nodiscard]] bool HandleIdleChanger(ChangerData* i_changerDataP);
[[nodiscard]] bool HandleChangedStorageElems(ChangerData* i_changerDataP);
[[nodiscard]] bool BuildChangedStorageElemList(ChangerData* i_changerDataP);
[[nodiscard]] bool HandlePassiveProbingChanger(ChangerData* i_changerDataP);
// Starts at most one probe mount per call.
[[nodiscard]] bool HandleActiveProbingChanger(ChangerData* i_changerDataP);
[[nodiscard]] bool ShouldSpawnProbeMount(ChangerData* i_changerDataP);
// Takes every completed mount of the changer in turn and moves it on; the completed-mount slot
// is empty again on return, whatever happened.
[[nodiscard]] bool HandlePendingMountsForChanger(ChangerData* i_changerDataP);
// The record is the one in the changer's completed-mount slot.
[[nodiscard]] bool HandleCompletedMount(ChangerData* i_changerDataP, MountData* i_mountDataP);
[[nodiscard]] bool CheckForEmptyStorageElem(ChangerData* i_changerDataP, UInt16 i_storageElem, bool* o_isStorageElemEmptyP);
