// The in-process host of the fuzz targets: one instance of the plug-in, created through
// the same entry as VSTPluginMain, with a host callback that answers the version query
// and, like some hosts, reads the parameter back from inside its automation handler.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "vst2/host_interface.h"
#include "tests/fuzz/harness.h"

namespace fuzzhost {

inline intptr_t callback(AEffect* effect, int32_t opcode, int32_t index, intptr_t, void*, float opt) {
    if (opcode == audioMasterVersion) return 2400;
    if (opcode == audioMasterAutomate && effect) {
        if (!(opt >= 0.0f && opt <= 1.0f)) fuzzharness::fail("an automation report outside 0..1");
        effect->getParameter(effect, index);
    }
    return 0;
}

inline AEffect* open() {
    AEffect* e = velmora::host::openInstance(&callback, &velmora::createPluginInstance);
    if (e) {
        e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, 44100.0f);
        e->dispatcher(e, effSetBlockSize, 0, 512, nullptr, 0.0f);
        e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0.0f);
    }
    return e;
}

inline void crash(const char* what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

}  // namespace fuzzhost
