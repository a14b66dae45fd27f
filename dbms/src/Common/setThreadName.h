#pragma once

#include <string>

/// The kernel's name of the calling thread, as tools such as top and gdb show it. Each thread
/// reads and sets only its own name.

/// Sets the calling thread's name; the kernel keeps its first 15 bytes. Throws
/// DB::ErrnoException (PTHREAD_ERROR) when the kernel refuses.
void setThreadName(const char * name);

/// Returns the calling thread's name. Throws DB::ErrnoException (PTHREAD_ERROR) when the kernel
/// refuses.
std::string getThreadName();
