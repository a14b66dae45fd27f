#pragma once

#include <string>

/// Returns the readable form of the mangled symbol `name` and sets `status` to the demangler's
/// status (0 on success). When the demangler gives nothing back, returns `name` unchanged.
std::string demangle(const char * name, int & status);
