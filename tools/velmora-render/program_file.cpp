/*
 * Converts between a ProgramFile in memory and the bytes of a program file. Encoding appends the
 * fields in file order and fills in the total size last; it does no validation. Decoding runs the
 * other way and is strict: it proves each length before reading what depends on it, and throws
 * Failure at the first mismatch, so a caller gets a complete ProgramFile or none. Both directions
 * go through the same big-endian helpers, so the result does not depend on the host's byte order.
 */
#include "program_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "failure.h"

namespace render {

namespace {

// The array of 5 is four characters plus the terminating zero. Going through uint8_t first stops a
// negative char from sign-extending over the higher bytes. "CcnK" gives 0x43636E4B.
constexpr uint32_t fourCc(const char (&c)[5]) {
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint32_t(uint8_t(c[3]));
}
constexpr uint32_t kChunkMagic = fourCc("CcnK");
constexpr uint32_t kOpaqueProgram = fourCc("FPCh");
constexpr uint32_t kParameterProgram = fourCc("FxCk");
constexpr uint32_t kOpaqueBank = fourCc("FBCh");
constexpr uint32_t kParameterBank = fourCc("FxBk");
constexpr int32_t kFormatVersion = 1;
constexpr size_t kNameBytes = 28;
constexpr size_t kHeaderBytes = 56;  // up to the chunk size or the first value

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Does no bounds check: the caller must already know that at + 4 bytes exist.
uint32_t getU32(std::span<const uint8_t> in, size_t at) {
    return uint32_t(in[at]) << 24 | uint32_t(in[at + 1]) << 16 | uint32_t(in[at + 2]) << 8 | uint32_t(in[at + 3]);
}

}  // namespace

std::vector<uint8_t> encodeProgramFile(const ProgramFile& program) {
    std::vector<uint8_t> out;
    putU32(out, kChunkMagic);
    putU32(out, 0);  // byte size, filled in below
    putU32(out, program.opaque ? kOpaqueProgram : kParameterProgram);
    putU32(out, kFormatVersion);
    putU32(out, static_cast<uint32_t>(program.pluginId));
    putU32(out, static_cast<uint32_t>(program.pluginVersion));
    // For parameter values the count comes from the vector itself and numParams is ignored, so the
    // count and the values that follow always agree.
    putU32(out, static_cast<uint32_t>(program.opaque ? program.numParams
                                                     : static_cast<int32_t>(program.parameters.size())));
    // The zeroed buffer and the limit of 27 guarantee a terminator and leave no stray bytes after
    // a short name.
    char name[kNameBytes] = {};
    std::strncpy(name, program.name.c_str(), kNameBytes - 1);
    out.insert(out.end(), name, name + kNameBytes);
    if (program.opaque) {
        putU32(out, static_cast<uint32_t>(program.chunk.size()));
        out.insert(out.end(), program.chunk.begin(), program.chunk.end());
    } else {
        for (float value : program.parameters) {
            uint32_t bits;
            std::memcpy(&bits, &value, 4);
            putU32(out, bits);
        }
    }
    // The size excludes the magic and the size field itself. A 100-byte chunk makes a file of 56 +
    // 4 + 100 = 160 bytes, and the field holds 152.
    const auto size = static_cast<uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    return out;
}

ProgramFile decodeProgramFile(std::span<const uint8_t> bytes, const std::string& what) {
    auto damaged = [&](const std::string& why) { return Failure(what + " is not a usable VST 2 preset: " + why); };
    if (bytes.size() < 8 || getU32(bytes, 0) != kChunkMagic)
        throw damaged("it does not start with the 'CcnK' header of a VST 2 preset file");
    // From here on every fixed header field, up to offset 55, can be read without further checks.
    if (bytes.size() < kHeaderBytes) throw damaged("the file is cut short (" + std::to_string(bytes.size()) + " bytes)");
    const uint32_t declared = getU32(bytes, 4);
    // Added in 64 bits because a declared size near the 32-bit limit would wrap. Extra bytes at
    // the end are refused just like missing ones.
    if (uint64_t(declared) + 8 != bytes.size())
        throw damaged("its header gives " + std::to_string(uint64_t(declared) + 8) + " bytes but the file has " +
                      std::to_string(bytes.size()) + " (cut short or damaged)");
    const uint32_t kind = getU32(bytes, 8);
    if (kind == kOpaqueBank || kind == kParameterBank)
        throw damaged("it is a bank file (.fxb), not a program file (.fxp)");
    if (kind != kOpaqueProgram && kind != kParameterProgram)
        throw damaged("unknown program type (expected 'FPCh' or 'FxCk')");
    const auto version = static_cast<int32_t>(getU32(bytes, 12));
    // Version 2 is accepted too, but the number is not kept, so encoding the result again writes
    // version 1.
    if (version < 1 || version > 2) throw damaged("unsupported format version " + std::to_string(version));

    ProgramFile program;
    program.opaque = kind == kOpaqueProgram;
    program.pluginId = static_cast<int32_t>(getU32(bytes, 16));
    program.pluginVersion = static_cast<int32_t>(getU32(bytes, 20));
    program.numParams = static_cast<int32_t>(getU32(bytes, 24));
    const char* name = reinterpret_cast<const char*>(bytes.data() + 28);
    // strnlen stops after 28 bytes when the name field has no terminating zero.
    program.name.assign(name, strnlen(name, kNameBytes));

    if (program.opaque) {
        if (bytes.size() < kHeaderBytes + 4) throw damaged("the file is cut short before the chunk size");
        const uint32_t chunkSize = getU32(bytes, kHeaderBytes);
        if (uint64_t(chunkSize) + kHeaderBytes + 4 != bytes.size())
            throw damaged("its chunk size (" + std::to_string(chunkSize) + " bytes) does not match the file");
        program.chunk.assign(bytes.begin() + kHeaderBytes + 4, bytes.end());
    } else {
        // The sign is tested first because a negative count would turn into a huge unsigned one.
        // The equality then bounds the loop below: 3 parameters need exactly 68 bytes.
        if (program.numParams < 0 || uint64_t(program.numParams) * 4 + kHeaderBytes != bytes.size())
            throw damaged("its parameter count (" + std::to_string(program.numParams) + ") does not match the file");
        for (int32_t i = 0; i < program.numParams; ++i) {
            const uint32_t bits = getU32(bytes, kHeaderBytes + 4 * size_t(i));
            float value;
            std::memcpy(&value, &bits, 4);
            // Written as a negated range test so that NaN, which fails both comparisons, is
            // refused as well.
            if (!(value >= 0.0f && value <= 1.0f))
                throw damaged("parameter " + std::to_string(i) + " holds a value outside 0..1");
            program.parameters.push_back(value);
        }
    }
    return program;
}

std::vector<uint8_t> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Failure("cannot read " + path + ": " + std::strerror(errno));
    return bytes;
}

}  // namespace render
