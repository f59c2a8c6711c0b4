/*
 * Copies the value at construction; the destructor sets it again, or unsets a variable that had
 * none.
 */
#pragma once
// Restores an environment variable when the test ends.

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvel {

struct SavedVariable {
    explicit SavedVariable(const char* n) : name(n) {
        if (const char* v = std::getenv(n)) value = v;
    }
    ~SavedVariable() {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

    // Kept as a pointer, so the string must outlive this object.
    const char* name;
    std::optional<std::string> value;
};

}  // namespace quorvel
