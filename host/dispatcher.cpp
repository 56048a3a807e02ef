// The dispatcher: every request that is not a parameter access or an audio block.
#include <cstdlib>

#include "host/host_interface.h"

namespace velmora {

void Plugin::resume() {
    if (!prepared) {
        prepare(blockSize, sampleRate);
        prepared = true;
    }
    reset();
    midiInCount = 0;
}

namespace host {

intptr_t dispatcher(AEffect* effect, int32_t opcode, int32_t /*index*/, intptr_t value, void* /*ptr*/,
                    float opt) noexcept {
    Plugin* plugin = pluginOf(effect);
    // The null test comes first because every case below uses the engine object.
    if (!plugin || opcode < 1 || opcode > 79) return 0;
    try {
        switch (opcode) {
            case effClose:
                // The engine goes before the effect record, and neither pointer may be used once
                // this request has returned.
                delete plugin;
                std::free(effect);
                return 0;
            case effSetSampleRate:
                plugin->sampleRate = static_cast<double>(opt);
                // Only marks the engine unprepared. The next resume or audio block, whichever
                // comes first, calls prepare with the new rate.
                plugin->prepared = false;
                return 0;
            case effSetBlockSize:
                plugin->blockSize = static_cast<int32_t>(value);
                plugin->prepared = false;
                return 0;
            case effMainsChanged:
                // A value of zero, switching off, changes nothing; the state is reset at the next
                // switch-on.
                if (value != 0) plugin->resume();
                return 0;
            default:
                return 0;
        }
    } catch (...) {
        // The function is noexcept, so an exception that got past here would end the host process.
        return 0;
    }
}

}  // namespace host
}  // namespace velmora
