// Under AddressSanitizer, stack frames that were left (a thread that unwound with a request in
// flight) are poisoned, so a late write into them is caught.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    return "detect_stack_use_after_return=1";
}
#endif
