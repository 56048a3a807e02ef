// Definitions that take the place of the C library's allocation and mutex functions
// for the whole process (the executable comes first in symbol lookup, also for the
// dlopen'ed plug-in). Each forwards to glibc's own implementation; none allocates or
// locks itself, and the per-thread state is initial-exec TLS, set up without malloc.
#include "reliability/interposer.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// glibc's own entry points. The functions below must call these, since a call to malloc here would
// come back to the definition in this program.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace guard {
namespace {

// Set per thread, so allocations on other threads are not counted while one is in its audio
// section.
__attribute__((tls_model("initial-exec"))) thread_local bool inAudio = false;
__attribute__((tls_model("initial-exec"))) thread_local bool tracking = false;
__attribute__((tls_model("initial-exec"))) thread_local int64_t trackedAllocations = 0;
__attribute__((tls_model("initial-exec"))) thread_local int64_t trackedNet = 0;

// One counter per kind, shared by all threads. Static storage starts at zero, so allocations made
// before the constructors run find it ready.
std::atomic<uint64_t> counts[kKinds];

// Counts a call only when the calling thread is in its audio section. Relaxed order will do, as
// nothing else depends on these counters.
inline void note(int kind) {
    if (inAudio) counts[kind].fetch_add(1, std::memory_order_relaxed);
}
// Failed allocations are left out. Two allocations and one release give 2 in trackedAllocations
// and 1 in trackedNet.
inline void allocated(const void* p) {
    if (tracking && p) {
        ++trackedAllocations;
        ++trackedNet;
    }
}
inline void released(const void* p) {
    // Freeing a block from before startTracking() also counts, so the net can become negative.
    if (tracking && p) --trackedNet;
}

using MutexFn = int (*)(pthread_mutex_t*);
std::atomic<MutexFn> realLock{nullptr}, realTrylock{nullptr}, realUnlock{nullptr};

// Looks a function up once and keeps it in slot. Two threads that get here together find the same
// address, so the second store changes nothing.
MutexFn resolve(std::atomic<MutexFn>& slot, const char* name) {
    MutexFn f = slot.load(std::memory_order_acquire);
    if (!f) {
        // RTLD_NEXT searches after this executable; a normal lookup would find the wrappers below
        // and make them call themselves.
        f = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, name));
        if (!f) std::abort();
        slot.store(f, std::memory_order_release);
    }
    return f;
}

// Priorities up to 100 are reserved, so 101 runs ahead of ordinary constructors. It keeps dlsym
// out of audio sections; a mutex call that comes even earlier is resolved on the spot.
__attribute__((constructor(101))) void resolveEarly() {
    resolve(realLock, "pthread_mutex_lock");
    resolve(realTrylock, "pthread_mutex_trylock");
    resolve(realUnlock, "pthread_mutex_unlock");
}

}  // namespace

const char* kindName(int kind) {
    // The names must stand in the order of the kind constants, as they are looked up by number.
    static const char* const names[kKinds] = {"malloc",         "calloc",          "realloc",
                                              "free",           "aligned alloc",   "operator new",
                                              "operator delete", "pthread_mutex_lock", "pthread_mutex_trylock",
                                              "pthread_mutex_unlock"};
    return kind >= 0 && kind < kKinds ? names[kind] : "?";
}

void enterAudio() { inAudio = true; }
void leaveAudio() { inAudio = false; }
uint64_t violations(int kind) { return counts[kind].load(); }
uint64_t totalViolations() {
    uint64_t total = 0;
    // The counters are read one by one, so the sum is exact only while no thread is in an audio
    // section.
    for (auto& c : counts) total += c.load();
    return total;
}
void clearViolations() {
    for (auto& c : counts) c.store(0);
}
// Tracking belongs to the calling thread: start and stop must be called on the same one.
void startTracking() {
    trackedAllocations = 0;
    trackedNet = 0;
    tracking = true;
}
Tracked stopTracking() {
    tracking = false;
    return {trackedAllocations, trackedNet};
}

}  // namespace guard

using guard::note;

// Visible to the dynamic linker whatever the build's default visibility.
#define VISIBLE __attribute__((visibility("default")))

extern "C" {

VISIBLE void* malloc(size_t size) {
    note(guard::kMalloc);
    void* p = __libc_malloc(size);
    guard::allocated(p);
    return p;
}
VISIBLE void* calloc(size_t count, size_t size) {
    note(guard::kCalloc);
    void* p = __libc_calloc(count, size);
    guard::allocated(p);
    return p;
}
VISIBLE void* realloc(void* old, size_t size) {
    note(guard::kRealloc);
    void* p = __libc_realloc(old, size);
    // A null old makes realloc an allocation, and size 0 makes glibc free the block. Otherwise one
    // block takes the place of another, or the old one stays on failure, and the net is unchanged.
    if (!old) guard::allocated(p);
    else if (size == 0) guard::released(old);
    return p;
}
VISIBLE void free(void* p) {
    // Noted even for a null pointer, while released() skips null.
    note(guard::kFree);
    guard::released(p);
    __libc_free(p);
}
VISIBLE void* aligned_alloc(size_t alignment, size_t size) {
    note(guard::kAlignedAlloc);
    void* p = __libc_memalign(alignment, size);
    guard::allocated(p);
    return p;
}
// Goes through aligned_alloc, so it is noted once, as an aligned allocation.
VISIBLE void* memalign(size_t alignment, size_t size) { return aligned_alloc(alignment, size); }
VISIBLE int posix_memalign(void** out, size_t alignment, size_t size) {
    note(guard::kAlignedAlloc);
    // A power of two shares no bit with the number below it: 32 & 31 is 0, but 24 & 23 is 16 and
    // is refused. On either error return, out is not written.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    guard::allocated(p);
    *out = p;
    return 0;
}

VISIBLE int pthread_mutex_lock(pthread_mutex_t* m) {
    note(guard::kMutexLock);
    // The call is noted before the real lock is taken, so a thread that has to wait is already
    // counted.
    return guard::resolve(guard::realLock, "pthread_mutex_lock")(m);
}
VISIBLE int pthread_mutex_trylock(pthread_mutex_t* m) {
    note(guard::kMutexTrylock);
    return guard::resolve(guard::realTrylock, "pthread_mutex_trylock")(m);
}
VISIBLE int pthread_mutex_unlock(pthread_mutex_t* m) {
    note(guard::kMutexUnlock);
    return guard::resolve(guard::realUnlock, "pthread_mutex_unlock")(m);
}

}  // extern "C"

// The test executable's own operator new and delete (the plug-in carries its own
// copies, which reach malloc and free above).
namespace {
// Calls the wrappers above, so a new in an audio section counts as operator new and again as
// malloc or aligned alloc. Tracking still sees one allocation, as only the wrappers report it.
// Returns null on failure.
void* newImpl(size_t size, size_t alignment) {
    note(guard::kOperatorNew);
    // operator new must return a real, distinct pointer even for size 0.
    if (size == 0) size = 1;
    // Larger alignments round the size up to a multiple: 100 bytes at 64 become (100 + 63) / 64 *
    // 64 = 128. Ordinary new passes alignment 0 and goes to malloc.
    void* p = alignment > alignof(std::max_align_t) ? aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                     : malloc(size);
    return p;
}
// One way out for all forms, because free() takes blocks from malloc and from memalign alike. It
// also counts twice, as operator delete and as free.
void deleteImpl(void* p) {
    note(guard::kOperatorDelete);
    free(p);
}
}  // namespace

VISIBLE void* operator new(size_t size) {
    void* p = newImpl(size, 0);
    // newImpl reports failure as null; the throwing forms turn that into bad_alloc, the nothrow
    // forms pass it on.
    if (!p) throw std::bad_alloc();
    return p;
}
VISIBLE void* operator new[](size_t size) { return operator new(size); }
VISIBLE void* operator new(size_t size, const std::nothrow_t&) noexcept { return newImpl(size, 0); }
VISIBLE void* operator new[](size_t size, const std::nothrow_t&) noexcept { return newImpl(size, 0); }
VISIBLE void* operator new(size_t size, std::align_val_t a) {
    void* p = newImpl(size, static_cast<size_t>(a));
    if (!p) throw std::bad_alloc();
    return p;
}
VISIBLE void* operator new[](size_t size, std::align_val_t a) { return operator new(size, a); }
VISIBLE void operator delete(void* p) noexcept { deleteImpl(p); }
VISIBLE void operator delete[](void* p) noexcept { deleteImpl(p); }
// Size and alignment are dropped here and below, since free() needs just the pointer.
VISIBLE void operator delete(void* p, size_t) noexcept { deleteImpl(p); }
VISIBLE void operator delete[](void* p, size_t) noexcept { deleteImpl(p); }
VISIBLE void operator delete(void* p, std::align_val_t) noexcept { deleteImpl(p); }
VISIBLE void operator delete[](void* p, std::align_val_t) noexcept { deleteImpl(p); }
VISIBLE void operator delete(void* p, size_t, std::align_val_t) noexcept { deleteImpl(p); }
VISIBLE void operator delete[](void* p, size_t, std::align_val_t) noexcept { deleteImpl(p); }
VISIBLE void operator delete(void* p, const std::nothrow_t&) noexcept { deleteImpl(p); }
VISIBLE void operator delete[](void* p, const std::nothrow_t&) noexcept { deleteImpl(p); }
