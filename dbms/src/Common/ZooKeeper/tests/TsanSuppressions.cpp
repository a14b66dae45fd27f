/// Read by ThreadSanitizer at start-up, in builds with it only.
///
/// A future's exception is made on the implementation's thread and read on the caller's; whichever
/// drops the last reference frees it. That count lives in the C++ runtime, which is built without
/// ThreadSanitizer, so the free on the implementation's thread looks unordered with the caller's
/// reads.

#if defined(__SANITIZE_THREAD__)
extern "C" const char * __tsan_default_suppressions();

extern "C" const char * __tsan_default_suppressions()
{
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
#endif
