// libFuzzer target: sequences of the dispatcher's pointer-taking requests, with any
// index and value, interleaved with audio blocks, parameter access and close/reopen.
#include "tests/fuzz/fuzz_host.h"

static fuzzharness::DispatcherState state;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzharness::failHandler() = &fuzzhost::crash;
    state.effect = fuzzhost::open();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzharness::runDispatcher(state, &fuzzhost::open, data, size);
    return 0;
}
