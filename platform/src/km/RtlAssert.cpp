// Assertion failures and breakpoints stop the simulated computer: the test fails with the
// expression and where it is.
#include <wdm.h>

#include <string>

#include "sim/kernel/Thread.h"

VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message) {
    std::string reason = "assertion failed: ";
    reason += FailedAssertion != NULL ? static_cast<const char*>(FailedAssertion) : "?";
    reason += " at ";
    reason += FileName != NULL ? static_cast<const char*>(FileName) : "?";
    reason += ":" + std::to_string(LineNumber);
    if (Message != NULL) {
        reason += ": ";
        reason += Message;
    }
    sim::BugCheck(reason.c_str());
}
