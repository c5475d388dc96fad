// How a program carries its resources here, in place of a resource compiler: a table of
// (type, name, bytes) entries that the module exports as `TessivoGetResources` (program
// modules) or registers for its process's main module (programs a test runs in place). Dialog
// templates are built with `tessivo::DialogTemplateBuilder`, which writes the same DLGTEMPLATEEX
// bytes a resource compiler writes for a DIALOGEX statement.
//
// An icon resource (RT_GROUP_ICON) holds the bytes of one PNG image; LoadIconW decodes it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

typedef struct TESSIVO_RESOURCE {
    LPCWSTR Type;   // MAKEINTRESOURCEW(n) or a text such as L"PNG"
    LPCWSTR Name;   // MAKEINTRESOURCEW(n) or a text
    const void* Data;
    DWORD Size;
} TESSIVO_RESOURCE;

typedef struct TESSIVO_RESOURCE_TABLE {
    DWORD Count;
    const TESSIVO_RESOURCE* Entries;
} TESSIVO_RESOURCE_TABLE;

// What a program module exports (extern "C"): its resource table, valid for the module's life.
typedef const TESSIVO_RESOURCE_TABLE*(WINAPI* TESSIVO_GET_RESOURCES)(void);
#define TESSIVO_GET_RESOURCES_NAME "TessivoGetResources"

// Gives `module` (a main module without an image: GetModuleHandleW(NULL) of a test process) a
// table; NULL removes it. The table must outlive its use.
void TessivoRegisterResources(HMODULE module, const TESSIVO_RESOURCE_TABLE* table);

namespace tessivo {

// A DLGTEMPLATEEX under construction. Controls name their class by its atom (0x0080 button,
// 0x0082 static, 0x0083 list box, 0x0085 combo box) or by its class name.
class DialogTemplateBuilder {
public:
    static constexpr WORD kButton = 0x0080;
    static constexpr WORD kEdit = 0x0081;
    static constexpr WORD kStatic = 0x0082;
    static constexpr WORD kListBox = 0x0083;
    static constexpr WORD kScrollBar = 0x0084;
    static constexpr WORD kComboBox = 0x0085;

    DialogTemplateBuilder(DWORD style, DWORD exStyle, short x, short y, short cx, short cy, const wchar_t* caption,
                          WORD pointSize = 8, const wchar_t* face = L"MS Shell Dlg");
    DialogTemplateBuilder& Control(WORD id, WORD classAtom, const wchar_t* text, DWORD style, short x, short y,
                                   short cx, short cy, DWORD exStyle = 0);
    DialogTemplateBuilder& Control(WORD id, const wchar_t* className, const wchar_t* text, DWORD style, short x,
                                   short y, short cx, short cy, DWORD exStyle = 0);
    // The finished template (the count of controls is filled in).
    const std::vector<WORD>& Words() const { return words_; }
    LPCDLGTEMPLATEW Template() const { return reinterpret_cast<LPCDLGTEMPLATEW>(words_.data()); }
    DWORD Bytes() const { return static_cast<DWORD>(words_.size() * sizeof(WORD)); }

private:
    void PutItemHeader(WORD id, DWORD style, short x, short y, short cx, short cy, DWORD exStyle);
    void PutItemEnd(const wchar_t* text);
    void PutDword(DWORD v);
    void PutText(const wchar_t* text);   // a text, or "#n" as an ordinal
    void Align(size_t bytes);
    std::vector<WORD> words_;
};

}  // namespace tessivo
