#pragma once

/// Small thread numbers for logs and per-thread status: 1 for the first thread that asks, 2 for
/// the second, and so on; a number is never reused. Any thread may call it; each call returns the
/// calling thread's own number.

/// Returns the calling thread's number, assigning the next one on the thread's first call.
unsigned getThreadNumber();
