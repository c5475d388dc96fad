// Driver code is built without exceptions. These helpers stand for such a driver thread: they
// are compiled the same way, so the tests in PsThreadTest.cpp prove that PsTerminateSystemThread
// ends a thread from inside frames that have no exception handlers.
#pragma GCC optimize("no-exceptions")

#include <wdm.h>

struct NoExceptionsFrameContext {
    volatile LONG reachedEnd;
    volatile LONG cleanupRan;
    KEVENT started;
};

namespace {
struct Cleanup {
    NoExceptionsFrameContext* context;
    ~Cleanup() { context->cleanupRan = 1; }
};

__attribute__((noinline)) void Deeper(NoExceptionsFrameContext* context) {
    Cleanup cleanup{context};
    KeSetEvent(&context->started, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
    context->reachedEnd = 1;
}
}  // namespace

VOID NoExceptionsDriverThread(PVOID StartContext) {
    auto* context = static_cast<NoExceptionsFrameContext*>(StartContext);
    Deeper(context);
    context->reachedEnd = 1;
}
