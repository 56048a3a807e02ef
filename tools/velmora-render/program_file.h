// The VST 2 program file (.fxp): a big-endian header with the plug-in's id and
// version and the program name, then either the plug-in's opaque state chunk
// ('FPCh') or one float per parameter ('FxCk').
//
//   offset  size  field
//        0     4  'CcnK'
//        4     4  byte size of everything after this field
//        8     4  'FPCh' (opaque chunk) or 'FxCk' (parameter values)
//       12     4  format version (1)
//       16     4  fxID: the plug-in's unique id
//       20     4  fxVersion: the plug-in's version
//       24     4  number of parameters
//       28    28  program name, zero-terminated
//       56     4  'FPCh': chunk size, then the chunk at 60
//                 'FxCk': the parameter values as big-endian floats
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace render {

struct ProgramFile {
    int32_t pluginId = 0;
    int32_t pluginVersion = 0;
    int32_t numParams = 0;
    std::string name;  // at most 27 characters are kept
    bool opaque = true;               // 'FPCh': chunk holds the state
    std::vector<uint8_t> chunk;       // opaque
    std::vector<float> parameters;    // 'FxCk': normalised values by index
};

std::vector<uint8_t> encodeProgramFile(const ProgramFile& program);
// Throws Failure naming what is wrong; what names the file in the message.
ProgramFile decodeProgramFile(std::span<const uint8_t> bytes, const std::string& what);

std::vector<uint8_t> readWholeFile(const std::string& path);  // throws Failure

}  // namespace render
