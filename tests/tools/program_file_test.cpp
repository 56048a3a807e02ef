// The .fxp codec in-process: the two program kinds and what decoding refuses.
#include <doctest.h>

#include <cstring>

#include "failure.h"
#include "program_file.h"

using render::decodeProgramFile;
using render::encodeProgramFile;
using render::ProgramFile;

TEST_SUITE("tool") {

TEST_CASE("program files: both kinds round trip; the name is cut to 27 characters") {
    ProgramFile opaque;
    opaque.pluginId = 0x56656C6D;
    opaque.pluginVersion = 1100;
    opaque.numParams = 7;
    opaque.name = "A name much longer than twenty-seven characters";
    opaque.chunk = {1, 2, 3, 0, 255};
    const auto bytes = encodeProgramFile(opaque);
    CHECK(bytes.size() == 60 + 5);
    const ProgramFile back = decodeProgramFile(bytes, "x.fxp");
    CHECK(back.opaque);
    CHECK(back.pluginId == opaque.pluginId);
    CHECK(back.pluginVersion == 1100);
    CHECK(back.numParams == 7);
    CHECK(back.name == opaque.name.substr(0, 27));
    CHECK(back.chunk == opaque.chunk);

    ProgramFile values;
    values.pluginId = -2;  // ids are any 32-bit pattern
    values.opaque = false;
    values.parameters = {0.0f, 0.25f, 1.0f, 0.1f};
    const auto valueBytes = encodeProgramFile(values);
    CHECK(valueBytes.size() == 56 + 16);
    CHECK(std::memcmp(valueBytes.data() + 8, "FxCk", 4) == 0);
    // 0.25 as a big-endian float: 3E 80 00 00
    CHECK(valueBytes[60] == 0x3E);
    CHECK(valueBytes[61] == 0x80);
    const ProgramFile valuesBack = decodeProgramFile(valueBytes, "y.fxp");
    CHECK_FALSE(valuesBack.opaque);
    CHECK(valuesBack.pluginId == -2);
    CHECK(valuesBack.numParams == 4);
    CHECK(valuesBack.parameters == values.parameters);
}

TEST_CASE("program files: damaged value programs and unknown versions are refused with the reason") {
    ProgramFile values;
    values.opaque = false;
    values.parameters = {0.5f, 0.5f};
    const auto good = encodeProgramFile(values);
    struct Case {
        const char* what;
        size_t at;
        uint8_t byte;
        const char* says;
    };
    const Case cases[] = {
        {"count", 27, 3, "parameter count (3) does not match"},
        {"value beyond 1", 56, 0x40, "parameter 0 holds a value outside 0..1"},
        {"version", 15, 3, "unsupported format version 3"},
        {"kind", 11, 'x', "unknown program type"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        auto bytes = good;
        bytes[c.at] = c.byte;
        try {
            decodeProgramFile(bytes, "p.fxp");
            FAIL("accepted");
        } catch (const render::Failure& e) {
            const std::string message = e.what();
            CHECK_MESSAGE(message.find(c.says) != std::string::npos, message);
            CHECK(message.rfind("p.fxp is not a usable VST 2 preset: ", 0) == 0);
        }
    }
}

}  // TEST_SUITE
