// Building state chunks byte by byte for the tests, independently of the plug-in's
// writer, and handing them over in allocations of exactly their size, so that a read
// past the end is an out-of-bounds access the sanitizers see.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace chunkbytes {

struct Chunk {
    std::vector<uint8_t> bytes;

    Chunk& raw(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return *this;
    }
    Chunk& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Chunk& u32(uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
        return *this;
    }
    Chunk& f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    // Magic, version and record count.
    Chunk& header(uint32_t version, uint32_t count, const char* magic = "VELP") {
        raw(magic, 4);
        u32(version);
        return u32(count);
    }
    // A version 0/1 record: length, id, plain value.
    Chunk& record1(const std::string& id, float plain) {
        u8(static_cast<uint8_t>(id.size()));
        raw(id.data(), id.size());
        return f32(plain);
    }
    // A version 2 record: length, id, plain value, normalised value.
    Chunk& record2(const std::string& id, float plain, float normalised) {
        record1(id, plain);
        return f32(normalised);
    }
};

// The first `size` bytes in an allocation of exactly that size (an empty one still has
// an address, with no byte to read).
struct ExactCopy {
    ExactCopy(const std::vector<uint8_t>& bytes, size_t size) : data(new uint8_t[size]), size(size) {
        std::memcpy(data.get(), bytes.data(), size);
    }
    explicit ExactCopy(const std::vector<uint8_t>& bytes) : ExactCopy(bytes, bytes.size()) {}
    std::unique_ptr<uint8_t[]> data;
    size_t size;
};

inline float readF32(const uint8_t* p) {
    const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

}  // namespace chunkbytes
