// Resources of a module (the table a program carries, see _tessivo_resources.h), icons, and the
// builder that writes dialog templates as a resource compiler does.
#include <_tessivo_resources.h>

#include <cwctype>
#include <map>
#include <mutex>

#include "../UmHandles.h"
#include "Gdi.h"

namespace {

// Looks up resources in tables that modules carry, turns PNG data into shared icons, and assembles
// extended dialog templates word by word. A lookup goes from module to table, then to an entry
// whose address serves as the HRSRC; loading, sizing and locking only read that entry. One
// process-wide state, guarded by a single mutex, holds the registered tables and the icons made so
// far. The template builder is independent of it: its constructor writes the header, and each
// control appended afterwards raises the count stored there.
struct ResourceState {
    std::mutex lock;
    // Holds pointers, not copies, so a table must stay alive while it is registered and while an
    // HRSRC into it is in use.
    std::map<HMODULE, const TESSIVO_RESOURCE_TABLE*> registered;
    std::map<const void*, HICON> icons;   // shared icons, by resource data
};

ResourceState& R()
{
    // Created on first use and never deleted, so calls made during static initialisation or
    // destruction of other code still find it.
    static ResourceState* state = new ResourceState;   // lives as long as the machine
    return *state;
}

// A registered table takes precedence; otherwise the module's exported accessor function is asked.
// Returns nullptr when the module offers neither.
const TESSIVO_RESOURCE_TABLE* TableOf(HMODULE module)
{
    if (module == NULL) module = GetModuleHandleW(NULL);
    {
        // The guard ends with this block, so GetProcAddress and the accessor run without the
        // mutex; an accessor that registers a table would otherwise deadlock.
        std::lock_guard<std::mutex> guard(R().lock);
        auto it = R().registered.find(module);
        if (it != R().registered.end()) return it->second;
    }
    FARPROC found = GetProcAddress(module, TESSIVO_GET_RESOURCES_NAME);
    if (found == nullptr) return nullptr;
    auto get = reinterpret_cast<TESSIVO_GET_RESOURCES>(reinterpret_cast<void (*)(void)>(found));
    return get != nullptr ? get() : nullptr;
}

// Names and types compare as Windows compares them: ordinals by value ("#12" is ordinal 12),
// texts without case.
bool SameName(LPCWSTR a, LPCWSTR b)
{
    auto ordinal = [](LPCWSTR s, bool* is) -> ULONG_PTR {
        *is = true;
        // Ordinals travel in the pointer value itself, so this test must come before s[0] is read.
        if (IS_INTRESOURCE(s)) return reinterpret_cast<ULONG_PTR>(s);
        if (s[0] == L'#') return static_cast<ULONG_PTR>(wcstoul(s + 1, nullptr, 10));
        *is = false;
        return 0;
    };
    bool aIs = false, bIs = false;
    const ULONG_PTR av = ordinal(a, &aIs), bv = ordinal(b, &bIs);
    // An ordinal never equals a text: "#12" matches MAKEINTRESOURCE(12), but the text "12" matches
    // neither.
    if (aIs || bIs) return aIs && bIs && av == bv;
    return lstrcmpiW(a, b) == 0;
}

// A plain built-in application icon: a blue square with a white frame.
HICON ApplicationIcon()
{
    // The lambda runs once, on the first call, and every later call returns the same handle.
    static HICON icon = [] {
        auto* made = new um::gdi::Icon;
        made->width = made->height = 32;
        made->pixels.assign(32 * 32, 0xFF1E64C8);
        for (int i = 0; i < 32; ++i) {
            // Rows and columns 2, 3, 28 and 29 turn white over their full length, giving lines two
            // pixels thick that cross near the corners.
            for (int j : {2, 3, 28, 29}) {
                made->pixels[static_cast<size_t>(j) * 32 + i] = 0xFFFFFFFF;
                made->pixels[static_cast<size_t>(i) * 32 + j] = 0xFFFFFFFF;
            }
        }
        made->stock = true;
        return reinterpret_cast<HICON>(um::gdi::Register(made));
    }();
    return icon;
}

}  // namespace

// Passing a null table removes the registration; registering a module again replaces its table.
void TessivoRegisterResources(HMODULE module, const TESSIVO_RESOURCE_TABLE* table)
{
    std::lock_guard<std::mutex> guard(R().lock);
    if (table == nullptr) R().registered.erase(module);
    else R().registered[module] = table;
}

extern "C" {

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    if (lpName == nullptr || lpType == nullptr) {
        um::SetError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    const TESSIVO_RESOURCE_TABLE* table = TableOf(hModule);
    // Separates the two failures: a type that never occurs gives ERROR_RESOURCE_TYPE_NOT_FOUND, a
    // known type without this name gives ERROR_RESOURCE_NAME_NOT_FOUND. A module without a table
    // reports the type error.
    bool typeSeen = false;
    for (DWORD i = 0; table != nullptr && i < table->Count; ++i) {
        const TESSIVO_RESOURCE& e = table->Entries[i];
        if (!SameName(e.Type, lpType)) continue;
        typeSeen = true;
        // The handle is the entry's address; LoadResource and SizeofResource cast it back, so they
        // need no module.
        if (SameName(e.Name, lpName)) return reinterpret_cast<HRSRC>(const_cast<TESSIVO_RESOURCE*>(&e));
    }
    um::SetError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return NULL;
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo)
{
    if (hResInfo == NULL) return NULL;
    // The data is part of the module image; the "handle" is its address, as on Windows.
    return const_cast<void*>(reinterpret_cast<const TESSIVO_RESOURCE*>(hResInfo)->Data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData)
{
    return hResData;
}

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo)
{
    return hResInfo != NULL ? reinterpret_cast<const TESSIVO_RESOURCE*>(hResInfo)->Size : 0;
}

BOOL WINAPI FreeResource(HGLOBAL hResData)
{
    // Nothing was allocated by LoadResource, so there is nothing to release; FALSE is the success
    // value of this function.
    return FALSE;
}

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName)
{
    // Predefined icon ordinals exist only without a module; all seven, 32512 to 32518, yield the
    // same picture. Other ordinals go on to the program's own table.
    if (hInstance == NULL && IS_INTRESOURCE(lpIconName)) {
        if (reinterpret_cast<ULONG_PTR>(lpIconName) >= 32512 && reinterpret_cast<ULONG_PTR>(lpIconName) <= 32518)
            return ApplicationIcon();
    }
    HRSRC found = FindResourceW(hInstance, lpIconName, RT_GROUP_ICON);
    if (found == NULL) return NULL;
    const void* data = LockResource(LoadResource(hInstance, found));
    const DWORD size = SizeofResource(hInstance, found);
    // Taken only after FindResourceW has returned, because that call locks the same non-recursive
    // mutex. It is then held through decoding, so two threads cannot both create an icon for the
    // same data.
    std::lock_guard<std::mutex> guard(R().lock);
    auto it = R().icons.find(data);
    if (it != R().icons.end()) return it->second;
    HICON icon = um::gdi::IconFromPng(data, size);
    // A failed decode is not remembered, so the next call tries again.
    if (icon == NULL) {
        um::SetError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return NULL;
    }
    {
        // The object lock nests inside the resource lock here; code holding the object lock must
        // not call LoadIconW, or the two orders could deadlock.
        std::lock_guard<std::mutex> objects(um::gdi::ObjectLock());
        if (auto* o = um::gdi::FindLocked(reinterpret_cast<HGDIOBJ>(icon))) o->stock = true;   // shared
    }
    R().icons[data] = icon;
    return icon;
}

}  // extern "C"

namespace tessivo {

// The order of the words is the layout of DLGTEMPLATEEX and must not change. PutItemEnd also
// relies on the count being at index 8: two words of version and signature, then three DWORDs of
// two words each.
DialogTemplateBuilder::DialogTemplateBuilder(DWORD style, DWORD exStyle, short x, short y, short cx, short cy,
                                             const wchar_t* caption, WORD pointSize, const wchar_t* face)
{
    // The point size, weight, italic/charset and face fields written below are present in a
    // template only when this style is set.
    style |= DS_SETFONT;
    words_.push_back(1);        // version
    words_.push_back(0xFFFF);   // signature of the extended template
    PutDword(0);                // help id
    PutDword(exStyle);
    PutDword(style);
    words_.push_back(0);        // control count, counted up by Control()
    words_.push_back(static_cast<WORD>(x));
    words_.push_back(static_cast<WORD>(y));
    words_.push_back(static_cast<WORD>(cx));
    words_.push_back(static_cast<WORD>(cy));
    words_.push_back(0);        // no menu
    words_.push_back(0);        // the dialog class
    PutText(caption);
    words_.push_back(pointSize);
    words_.push_back(FW_NORMAL);
    // Low byte is the italic flag, high byte the character set.
    words_.push_back(MAKEWORD(0, DEFAULT_CHARSET));
    PutText(face);
}

DialogTemplateBuilder& DialogTemplateBuilder::Control(WORD id, WORD classAtom, const wchar_t* text, DWORD style,
                                                      short x, short y, short cx, short cy, DWORD exStyle)
{
    PutItemHeader(id, style, x, y, cx, cy, exStyle);
    // 0xFFFF announces a class atom instead of a class name; the other overload writes the name as
    // text in this place.
    words_.push_back(0xFFFF);
    words_.push_back(classAtom);
    PutItemEnd(text);
    return *this;
}

DialogTemplateBuilder& DialogTemplateBuilder::Control(WORD id, const wchar_t* className, const wchar_t* text,
                                                      DWORD style, short x, short y, short cx, short cy,
                                                      DWORD exStyle)
{
    PutItemHeader(id, style, x, y, cx, cy, exStyle);
    PutText(className);
    PutItemEnd(text);
    return *this;
}

void DialogTemplateBuilder::PutItemHeader(WORD id, DWORD style, short x, short y, short cx, short cy, DWORD exStyle)
{
    // Each item must start on a DWORD boundary, and the texts before it can end on an odd word.
    Align(4);
    PutDword(0);   // help id
    PutDword(exStyle);
    PutDword(style);
    words_.push_back(static_cast<WORD>(x));
    words_.push_back(static_cast<WORD>(y));
    words_.push_back(static_cast<WORD>(cx));
    words_.push_back(static_cast<WORD>(cy));
    PutDword(id);
}

void DialogTemplateBuilder::PutItemEnd(const wchar_t* text)
{
    PutText(text);
    words_.push_back(0);   // no creation data
    ++words_[8];           // the template's control count
}

void DialogTemplateBuilder::PutDword(DWORD v)
{
    words_.push_back(LOWORD(v));
    words_.push_back(HIWORD(v));
}

// Writes UTF-16 with a terminator; a null text becomes an empty one. Characters above 0xFFFF are
// split into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
void DialogTemplateBuilder::PutText(const wchar_t* text)
{
    if (text == nullptr) {
        words_.push_back(0);
        return;
    }
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        const auto c = static_cast<uint32_t>(*p);
        if (c >= 0x10000) {
            words_.push_back(static_cast<WORD>(0xD800 + ((c - 0x10000) >> 10)));
            words_.push_back(static_cast<WORD>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            words_.push_back(static_cast<WORD>(c));
        }
    }
    words_.push_back(0);
}

// Pads with zero words, measured from the template's start: 21 words are 42 bytes, so Align(4)
// adds one word to reach 44.
void DialogTemplateBuilder::Align(size_t bytes)
{
    while ((words_.size() * sizeof(WORD)) % bytes != 0) words_.push_back(0);
}

}  // namespace tessivo
