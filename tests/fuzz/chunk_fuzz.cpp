// libFuzzer target: any bytes as a state chunk (effSetChunk), then the chunk round trip.
#include "tests/fuzz/fuzz_host.h"

static AEffect* instance = nullptr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzharness::failHandler() = &fuzzhost::crash;
    instance = fuzzhost::open();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzharness::runChunk(instance, data, size);
    return 0;
}
