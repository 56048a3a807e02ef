// The text shown for a parameter's value, and typed text read back as a plain value.
// Numbers are written and read with the C locale's rules whatever the host process has
// set for LC_NUMERIC: a host under a comma locale must still see "0.0" and have "-6.5"
// read as -6.5. The process locale is never changed (other threads share it); only the
// calling thread's locale is switched, for the one formatting call.
#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/plugin.h"

namespace velmora {

namespace {

// glibc answers the "C" locale with its built-in object, so this does not allocate and
// cannot fail in practice; should it fail, the thread's locale is used as it is.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Switches the calling thread to the C locale for its lifetime.
class ScopedCLocale {
public:
    ScopedCLocale() : previous_(cLocale() ? uselocale(cLocale()) : static_cast<locale_t>(0)) {}
    ~ScopedCLocale() {
        if (previous_) uselocale(previous_);
    }
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

private:
    locale_t previous_;
};

// A value that shows as zero carries no sign: "-0.0" and "-0.00" lose the minus.
void dropSignOfZero(char* text) {
    if (text[0] != '-') return;
    for (const char* c = text + 1; *c; ++c)
        if (*c != '0' && *c != '.') return;
    std::memmove(text, text + 1, std::strlen(text));
}

}  // namespace

std::string Parameter::formatValue(float plain) const {
    // 63 characters at most; longer numbers are cut by the formatting call.
    char buffer[64] = {};
    switch (kind) {
        case ParameterKind::Integer:
            std::snprintf(buffer, sizeof buffer, "%ld", std::lround(plain));
            return buffer;
        case ParameterKind::Choice: {
            if (choices.empty()) return {};
            const auto count = static_cast<long>(choices.size());
            long index = std::lround(plain);
            if (index < 0) index = 0;
            if (index > count - 1) index = count - 1;
            return choices[static_cast<size_t>(index)];
        }
        case ParameterKind::Toggle:
            return plain >= 0.5f ? "On" : "Off";
        case ParameterKind::Continuous:
            break;
    }
    {
        const ScopedCLocale cNumbers;
        std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(decimals), static_cast<double>(plain));
    }
    dropSignOfZero(buffer);
    return buffer;
}

bool parseParameterText(const Parameter& parameter, const char* text, float& plain) {
    if (!text) return false;
    if (parameter.kind == ParameterKind::Choice) {
        // Exact names only: same length, same bytes, case and spaces included.
        const size_t length = std::strlen(text);
        for (size_t k = 0; k < parameter.choices.size(); ++k) {
            const std::string& name = parameter.choices[k];
            if (name.size() == length && std::memcmp(name.data(), text, length) == 0) {
                plain = static_cast<float>(k);
                return true;
            }
        }
        return false;
    }
    // Leading white space skipped, the longest numeric prefix read, the rest (a unit)
    // ignored. Without a C locale object the thread's rules apply.
    char* end = nullptr;
    const double value = cLocale() ? strtod_l(text, &end, cLocale()) : std::strtod(text, &end);
    if (end == text) return false;
    // "nan" reads as a number, but a value that is not one never reaches a cell.
    if (std::isnan(value)) return false;
    plain = static_cast<float>(value);
    return true;
}

std::string Plugin::parameterDisplayText(int32_t index) {
    const float plain = parameters[static_cast<size_t>(index)].toPlain(parameterValue(index));
    std::string text;
    if (parameterTextOverride(index, text, plain)) return text;
    return parameters[static_cast<size_t>(index)].formatValue(plain);
}

}  // namespace velmora
