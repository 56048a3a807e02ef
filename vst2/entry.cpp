// The library's only exported symbol.
#include "vst2/host_interface.h"

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback hostCallback) {
    return velmora::host::openInstance(hostCallback, &velmora::createPluginInstance);
}
