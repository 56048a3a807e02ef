// One clear message for the user; main() prints it and exits with a non-zero status.
#pragma once

#include <stdexcept>
#include <string>

namespace render {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A mistake in the command line: printed with a pointer to --help, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace render
