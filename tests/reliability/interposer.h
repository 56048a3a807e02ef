// The audio-thread guard: the test executable defines the C library's allocation
// functions, operator new and delete and the pthread mutex calls itself, so that every
// call from the loaded plug-in (whose statically linked C++ runtime allocates through
// malloc) passes through here first. A thread marks the stretch in which it runs the
// plug-in's audio callback; any such call made there is counted as a violation.
// Built only in trees without a sanitizer, which brings its own allocator.
#pragma once

#include <cstdint>

namespace guard {

enum Kind : int {
    kMalloc,
    kCalloc,
    kRealloc,
    kFree,
    kAlignedAlloc,
    kOperatorNew,
    kOperatorDelete,
    kMutexLock,
    kMutexTrylock,
    kMutexUnlock,
    kKinds
};
const char* kindName(int kind);

// The calling thread enters and leaves the audio stretch.
void enterAudio();
void leaveAudio();

// Calls made inside an audio stretch, by kind, since the last clear.
uint64_t violations(int kind);
uint64_t totalViolations();
void clearViolations();

// Bookkeeping of the calling thread while tracking: allocations seen, and allocations
// minus releases (null releases and failed allocations not counted).
void startTracking();
struct Tracked {
    int64_t allocations;
    int64_t net;
};
Tracked stopTracking();

}  // namespace guard
