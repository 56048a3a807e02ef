// Runs the test process under a German locale, whose decimal separator is a comma, for
// the guard's lifetime. A missing locale fails the test: it must not pass without having
// tried (tools/install-deps.sh generates de_DE.UTF-8).
#pragma once

#include <doctest.h>

#include <clocale>
#include <cstdio>
#include <string>

namespace testhost {

class CommaLocale {
public:
    CommaLocale() {
        const char* name = std::setlocale(LC_ALL, "de_DE.UTF-8");
        REQUIRE_MESSAGE(name != nullptr, "locale de_DE.UTF-8 is not installed; run locale-gen");
        active_ = true;
        REQUIRE_MESSAGE(processFormat(0.5) == "0,5", "de_DE.UTF-8 does not write a decimal comma");
    }
    ~CommaLocale() {
        if (active_) std::setlocale(LC_ALL, "C");
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // What the process's own formatting gives on this thread.
    static std::string processFormat(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", value);
        return text;
    }

private:
    bool active_ = false;
};

}  // namespace testhost
