// Cursors: there is no screen, so a system cursor is only a value that window classes keep.
#include <windows.h>

#include "UmHandles.h"

namespace {

constexpr WORD kFirstSystemCursor = 32512;   // IDC_ARROW
constexpr WORD kLastSystemCursor = 32651;    // IDC_HAND and its neighbours

}  // namespace

extern "C" {

HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName)
{
    if (hInstance != NULL || !IS_INTRESOURCE(lpCursorName)) {
        // Cursor resources of a module: modules here carry none.
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return NULL;
    }
    WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpCursorName));
    if (id < kFirstSystemCursor || id > kLastSystemCursor) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return NULL;
    }
    return reinterpret_cast<HCURSOR>(static_cast<ULONG_PTR>(0x10000) + id);
}

}  // extern "C"
