// The host process runs under a locale with a decimal comma: the plug-in's texts and
// typed values still use the decimal point, and the host's locale stays as it was.
#include <doctest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/comma_locale.h"
#include "support/test_host.h"

using namespace testhost;

namespace {

std::string display(Instance& plugin, int32_t index) {
    char text[64] = {};
    plugin.dispatch(effGetParamDisplay, index, 0, text);
    return text;
}

}  // namespace

TEST_CASE("display texts and typed values under a comma locale") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    CommaLocale german;

    CHECK(display(plugin, 0) == "0.0");
    CHECK(display(plugin, 1) == "0.0");
    plugin.set(2, 0.0f);
    CHECK(display(plugin, 2) == "-30.0");
    plugin.set(0, 0.4987f);
    CHECK(display(plugin, 0) == "-0.1");

    char typed[] = "-6.5";
    CHECK(plugin.dispatch(effString2Parameter, 0, 0, typed) == 1);
    CHECK(plugin.get(0) == 17.5f / 48.0f);
    CHECK(display(plugin, 0) == "-6.5");
    char comma[] = "-6,5";  // read as -6, as the C rules read it
    CHECK(plugin.dispatch(effString2Parameter, 0, 0, comma) == 1);
    CHECK(plugin.get(0) == 0.375f);

    CHECK(std::strcmp(std::setlocale(LC_NUMERIC, nullptr), "de_DE.UTF-8") == 0);
    CHECK(CommaLocale::processFormat(0.5) == "0,5");
}
