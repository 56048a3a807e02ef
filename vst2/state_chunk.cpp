// The state chunk: every parameter by id, in plain units and normalised, then the
// engine's own bytes.
//
//   "VELP"  version u32 (2)  N u32  N x { L u8, id[L], plain f32, normalised f32 }
//   M u32  M engine bytes
//
// All numbers little-endian at any byte offset; version 0 and 1 records lack the
// normalised value. Every length is checked against the given size before its bytes
// are read.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "framework/plugin.h"

namespace velmora {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'E', 'L', 'P'};
constexpr uint32_t kWrittenVersion = 2;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxIdLength = 255;

void appendU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void appendF32(std::vector<uint8_t>& out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    appendU32(out, bits);
}

uint32_t readU32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

float readF32(const uint8_t* bytes) {
    const uint32_t bits = readU32(bytes);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The first parameter whose id is exactly these bytes, or -1.
int32_t findParameter(const std::vector<Parameter>& parameters, const uint8_t* id, size_t length) {
    for (size_t i = 0; i < parameters.size(); ++i) {
        const std::string& candidate = parameters[i].id;
        if (candidate.size() == length && std::memcmp(candidate.data(), id, length) == 0)
            return static_cast<int32_t>(i);
    }
    return -1;
}

}  // namespace

const std::vector<uint8_t>& Plugin::getStateChunk() {
    std::vector<uint8_t> extra;
    saveExtraState(extra);

    size_t total = kHeaderSize + 4 + extra.size();
    for (const Parameter& p : parameters) total += 9 + std::min(p.id.size(), kMaxIdLength);
    chunkBuffer.clear();  // keeps the storage for the next chunk
    chunkBuffer.reserve(total);

    chunkBuffer.insert(chunkBuffer.end(), kMagic, kMagic + 4);
    appendU32(chunkBuffer, kWrittenVersion);
    appendU32(chunkBuffer, static_cast<uint32_t>(parameters.size()));
    for (int32_t i = 0; i < parameterCount(); ++i) {
        const Parameter& p = parameters[static_cast<size_t>(i)];
        const size_t length = std::min(p.id.size(), kMaxIdLength);
        const float normalised = parameterValue(i);
        chunkBuffer.push_back(static_cast<uint8_t>(length));
        chunkBuffer.insert(chunkBuffer.end(), p.id.begin(), p.id.begin() + static_cast<ptrdiff_t>(length));
        appendF32(chunkBuffer, p.toPlain(normalised));
        appendF32(chunkBuffer, normalised);
    }
    appendU32(chunkBuffer, static_cast<uint32_t>(extra.size()));
    chunkBuffer.insert(chunkBuffer.end(), extra.begin(), extra.end());
    return chunkBuffer;
}

bool Plugin::setStateChunk(const void* data, intptr_t byteCount) {
    // A negative count is refused like a short one.
    if (!data || byteCount < static_cast<intptr_t>(kHeaderSize)) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto size = static_cast<size_t>(byteCount);
    if (std::memcmp(bytes, kMagic, 4) != 0) return false;

    const uint32_t recordCount = readU32(bytes + 8);
    size_t position = kHeaderSize;
    if (recordCount > 0) {
        const uint32_t version = readU32(bytes + 4);
        const bool hasNormalised = version >= 2;
        for (uint32_t r = 0; r < recordCount; ++r) {
            if (position >= size) return false;
            const size_t idLength = bytes[position];
            // Length byte, id and plain value must all lie within the data.
            if (size - position < 1 + idLength + 4) return false;
            const uint8_t* id = bytes + position + 1;
            const float plain = readF32(id + idLength);
            position += 1 + idLength + 4;
            float normalised = -1.0f;  // absent before version 2
            if (hasNormalised) {
                if (size - position < 4) return false;
                normalised = readF32(bytes + position);
                position += 4;
            }

            const int32_t index = findParameter(parameters, id, idLength);
            if (index < 0) continue;
            const Parameter& p = parameters[static_cast<size_t>(index)];
            // The normalised value wins while it still means the stored plain value;
            // a chunk from other ranges restores its plain values instead.
            float value;
            if (normalised >= 0.0f && normalised <= 1.0f &&
                std::fabs(p.toPlain(normalised) - plain) <= (std::fabs(plain) + 1.0f) * 0.0001f)
                value = normalised;
            else
                value = clampNormalised(p.toNormalised(plain));
            if (std::isnan(value)) continue;  // never stored, like an unknown id
            storeParameterValue(index, value);
            parameterChanged(index, p.toPlain(value));
        }
    }

    uint32_t delivered = 0;
    if (size - position >= 4) {
        const uint32_t extraSize = readU32(bytes + position);
        if (extraSize > 0 && extraSize <= size - position - 4) {
            loadExtraState(bytes + position + 4, extraSize);
            delivered = extraSize;
        }
    }
    stateRestored(delivered);
    resetPending.store(true, std::memory_order_release);
    return true;
}

}  // namespace velmora
