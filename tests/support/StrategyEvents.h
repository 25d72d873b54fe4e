#pragma once
// ITaskStrategyEvent in its documented order, for a RawSink: every strategy fires into it.
#include "support/Slots.h"

inline const void* const kStrategyEvents[] = {
    RawSlot(&RawEventVersion),
    RawSlot(&RawEntry<1>),                                          // OnTaskSuccess
    RawSlot(&RawEntry<2, uint32_t, uint32_t, uint32_t, const wchar_t*>),  // OnTaskFail
    RawSlot(&RawEntry<3>),                                          // OnTaskStarted
    RawSlot(&RawEntry<4, const void*>),                             // OnStrategyLiveUpdateInfo
    RawSlot(&RawEntry<5, const wchar_t*>),                          // OnTaskFileName
    RawSlot(&RawEntry<6, uint32_t, int32_t*>),                      // OnTaskAskUser
    RawSlot(&RawEntry<7>),                                          // OnTaskDownloadFinished
    RawSlot(&RawEntry<8, uint32_t, uint32_t, uint32_t>),            // OnTaskSizeNotice
};
