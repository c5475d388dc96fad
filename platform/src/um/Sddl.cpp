// Security descriptor strings: "O:", "G:", "D:" and "S:" parts with allowed, denied, audit and
// mandatory-label ACEs, turned into a self-relative descriptor in LocalAlloc memory.
#include <sddl.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "ObjectSecurity.h"
#include "UmHandles.h"

using um::FailBool;

namespace {

// One row of a code table. Rights, ACE types and ACE flags share this shape, so Lookup can search
// each of them.
struct Code {
    const wchar_t* Text;
    DWORD Value;
};

// A code has meaning only within its table: "FA" is 0x001F01FF as a right but 0x80 in kAceFlags.
// ParseCodes must therefore be given the table that fits the field.
const Code kRights[] = {
    {L"GA", GENERIC_ALL},  {L"GR", GENERIC_READ}, {L"GW", GENERIC_WRITE}, {L"GX", GENERIC_EXECUTE},
    {L"RC", READ_CONTROL}, {L"SD", DELETE},       {L"WD", WRITE_DAC},     {L"WO", WRITE_OWNER},
    {L"FA", 0x001F01FF},   {L"FR", 0x00120089},   {L"FW", 0x00120116},    {L"FX", 0x001200A0},
    {L"KA", 0x000F003F},   {L"KR", 0x00020019},   {L"KW", 0x00020006},    {L"KX", 0x00020019},
    {L"NW", SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},  {L"NR", SYSTEM_MANDATORY_LABEL_NO_READ_UP},
    {L"NX", SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP},
    {L"CC", 0x0001}, {L"DC", 0x0002}, {L"LC", 0x0004}, {L"SW", 0x0008}, {L"RP", 0x0010},
    {L"WP", 0x0020}, {L"DT", 0x0040}, {L"LO", 0x0080}, {L"CR", 0x0100},
};

// These codes differ in length, so the type field is matched whole through Lookup and does not go
// through ParseCodes, which cuts text into pairs.
const Code kAceTypes[] = {
    {L"A", ACCESS_ALLOWED_ACE_TYPE},
    {L"D", ACCESS_DENIED_ACE_TYPE},
    {L"AU", SYSTEM_AUDIT_ACE_TYPE},
    {L"ML", SYSTEM_MANDATORY_LABEL_ACE_TYPE},
};

// Flags are bits that may be joined: "OICI" gives 0x01 | 0x02 = 0x03.
const Code kAceFlags[] = {
    {L"OI", OBJECT_INHERIT_ACE}, {L"CI", CONTAINER_INHERIT_ACE}, {L"NP", NO_PROPAGATE_INHERIT_ACE},
    {L"IO", INHERIT_ONLY_ACE},   {L"ID", INHERITED_ACE},         {L"SA", 0x40},
    {L"FA", 0x80},
};

// Matches the whole text, case included. *value is left unchanged when nothing matches.
bool Lookup(const Code* table, size_t n, const std::wstring& text, DWORD* value) {
    for (size_t i = 0; i < n; ++i) {
        if (text == table[i].Text) {
            *value = table[i].Value;
            return true;
        }
    }
    return false;
}

// A run of two-letter codes ("GAGR") or a number ("0x100001", "1048577").
bool ParseCodes(const std::wstring& text, const Code* table, size_t n, DWORD* value) {
    *value = 0;
    // An empty field is valid and means no bits, as with the flags in "A;;GA;;;WD".
    if (text.empty()) return true;
    if (text[0] >= L'0' && text[0] <= L'9') {
        wchar_t* end = nullptr;
        // Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is 10. The
        // end check refuses trailing text such as "12GA". Values too large even for 64 bits come
        // back as the maximum, so the range check catches them too.
        unsigned long long v = std::wcstoull(text.c_str(), &end, 0);
        if (end == nullptr || *end != L'\0' || v > 0xFFFFFFFFull) return false;
        *value = static_cast<DWORD>(v);
        return true;
    }
    // An odd length cannot be split into two-letter codes.
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        DWORD bits = 0;
        if (!Lookup(table, n, text.substr(i, 2), &bits)) return false;
        *value |= bits;
    }
    return true;
}

// Empty fields are kept, because ParseAcl finds fields by position. "A;;GA;;;WD" gives six fields
// with 1, 3 and 4 empty, and an empty text gives one empty field.
std::vector<std::wstring> SplitFields(const std::wstring& ace) {
    std::vector<std::wstring> fields;
    size_t start = 0;
    while (true) {
        size_t semi = ace.find(L';', start);
        fields.push_back(ace.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start));
        if (semi == std::wstring::npos) break;
        start = semi + 1;
    }
    return fields;
}

void Append(std::vector<BYTE>& out, const void* data, size_t size) {
    const auto* p = static_cast<const BYTE*>(data);
    out.insert(out.end(), p, p + size);
}

// One ACL part: flags then "(...)" ACEs. *controlBits gets the part's flags.
bool ParseAcl(const std::wstring& text, bool dacl, std::vector<BYTE>* acl, WORD* controlBits, bool* nullAcl) {
    *controlBits = 0;
    *nullAcl = false;
    size_t i = 0;
    // Flags come before the first ACE and may be joined, as in "PAI". Near the end of the text
    // compare simply looks at fewer characters and fails to match, so no length check is needed.
    while (i < text.size() && text[i] != L'(') {
        if (text.compare(i, 17, L"NO_ACCESS_CONTROL") == 0) {
            *nullAcl = true;
            i += 17;
        } else if (text.compare(i, 2, L"AI") == 0) {
            *controlBits |= dacl ? 0x0400 : 0x0800;
            i += 2;
        } else if (text.compare(i, 2, L"AR") == 0) {
            *controlBits |= dacl ? 0x0100 : 0x0200;
            i += 2;
        } else if (text[i] == L'P') {
            *controlBits |= dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
            i += 1;
        } else {
            return false;
        }
    }
    std::vector<BYTE> aces;
    WORD count = 0;
    // ACEs must follow each other directly; anything between ")" and the next "(" fails the whole
    // part.
    while (i < text.size()) {
        if (text[i] != L'(') return false;
        size_t close = text.find(L')', i);
        if (close == std::wstring::npos) return false;
        std::vector<std::wstring> f = SplitFields(text.substr(i + 1, close - i - 1));
        i = close + 1;
        if (f.size() != 6 && f.size() != 7) return false;
        DWORD type = 0, flags = 0, mask = 0;
        if (!Lookup(kAceTypes, std::size(kAceTypes), f[0], &type)) return false;
        if (!ParseCodes(f[1], kAceFlags, std::size(kAceFlags), &flags)) return false;
        if (!ParseCodes(f[2], kRights, std::size(kRights), &mask)) return false;
        if (!f[3].empty() || !f[4].empty()) return false;  // object ACEs are not supported
        // An empty result is how SidFromString reports text it cannot turn into a SID.
        std::vector<BYTE> sid = um::SidFromString(f[5]);
        if (sid.empty()) return false;
        bool inSacl = type == SYSTEM_AUDIT_ACE_TYPE || type == SYSTEM_MANDATORY_LABEL_ACE_TYPE;
        // Audit and label ACEs belong in the SACL, allowed and denied ones in the DACL. In
        // "D:(AU;...)" both values are true, so the ACE is refused.
        if (inSacl == dacl) return false;
        // The size counts header, mask and SID. SidStart is already the first part of the SID, so
        // its offset (8) is used and not the size of the structure: a 12-byte SID gives 20. The
        // appends below must keep this same order.
        ACE_HEADER h{static_cast<BYTE>(type), static_cast<BYTE>(flags),
                     static_cast<WORD>(offsetof(ACCESS_ALLOWED_ACE, SidStart) + sid.size())};
        Append(aces, &h, sizeof(h));
        Append(aces, &mask, sizeof(mask));
        Append(aces, sid.data(), sid.size());
        ++count;
    }
    // A null ACL leaves *acl empty, which makes the caller store offset 0. That differs from "D:"
    // with no ACEs, which yields an 8-byte ACL with a count of 0: a null DACL lets everyone in, an
    // empty one grants nobody access.
    if (*nullAcl) {
        if (count != 0) return false;
        return true;
    }
    ACL header{ACL_REVISION, 0, static_cast<WORD>(sizeof(ACL) + aces.size()), count, 0};
    // AclSize is a 16-bit field. For a longer list the header built above holds a cut-off size, so
    // it must be dropped here before it is copied.
    if (sizeof(ACL) + aces.size() > 0xFFFF) return false;
    acl->clear();
    Append(*acl, &header, sizeof(header));
    Append(*acl, aces.data(), aces.size());
    return true;
}

// Pads with zero bytes up to the next multiple of 4, the alignment that SIDs and ACLs need inside
// a descriptor.
void Align4(std::vector<BYTE>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace

extern "C" {

// Works in three steps: strip white space, parse each part into its own byte vector, then lay the
// pieces out behind one header. The caller's outputs are written only at the end, so a parse error
// leaves them untouched. The result is a single block that the caller releases with LocalFree.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                DWORD StringSDRevision,
                                                                PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                PULONG SecurityDescriptorSize) {
    if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    if (StringSDRevision != SDDL_REVISION_1) return FailBool(ERROR_UNKNOWN_REVISION);
    std::wstring text;
    for (const wchar_t* p = StringSecurityDescriptor; *p != L'\0'; ++p)
        if (*p != L' ' && *p != L'\t' && *p != L'\r' && *p != L'\n') text.push_back(*p);

    // Split into parts at "O:", "G:", "D:", "S:" outside parentheses.
    std::vector<BYTE> owner, group, dacl, sacl;
    WORD control = SE_SELF_RELATIVE;
    size_t i = 0;
    while (i < text.size()) {
        // Each part must begin with one letter and a colon; other text here fails the call.
        if (i + 1 >= text.size() || text[i + 1] != L':') return FailBool(ERROR_INVALID_PARAMETER);
        wchar_t part = text[i];
        size_t start = i + 2;
        size_t end = start;
        int depth = 0;
        // In "O:BAD:(A;;GA;;;WD)" the scan starts at 2 and stops at 4, where "D" is followed by
        // ":", so the owner body is "BA". The next round starts at that "D". Parentheses are
        // counted so that text inside an ACE is not taken for a new part.
        while (end < text.size()) {
            if (text[end] == L'(') ++depth;
            else if (text[end] == L')') --depth;
            else if (depth == 0 && end + 1 < text.size() && text[end + 1] == L':' &&
                     std::wcschr(L"OGDS", text[end]) != nullptr)
                break;  // no SID, flag or ACE text holds a part letter followed by ":"
            ++end;
        }
        std::wstring body = text.substr(start, end - start);
        i = end;
        WORD bits = 0;
        bool nullAcl = false;
        switch (part) {
        case L'O':
            owner = um::SidFromString(body);
            if (owner.empty()) return FailBool(ERROR_INVALID_PARAMETER);
            break;
        case L'G':
            group = um::SidFromString(body);
            if (group.empty()) return FailBool(ERROR_INVALID_PARAMETER);
            break;
        case L'D':
            if (!ParseAcl(body, true, &dacl, &bits, &nullAcl)) return FailBool(ERROR_INVALID_PARAMETER);
            // The present bit is set for a null DACL as well; together with offset 0 it tells a
            // null DACL from having no DACL at all.
            control |= static_cast<WORD>(SE_DACL_PRESENT | bits);
            break;
        case L'S':
            if (!ParseAcl(body, false, &sacl, &bits, &nullAcl)) return FailBool(ERROR_INVALID_PARAMETER);
            control |= static_cast<WORD>(SE_SACL_PRESENT | bits);
            break;
        default:
            return FailBool(ERROR_INVALID_PARAMETER);
        }
    }

    // Room for the header is reserved first, because its offsets are known only after the pieces
    // are placed. It is copied in afterwards.
    std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 0);
    SECURITY_DESCRIPTOR_RELATIVE header{SECURITY_DESCRIPTOR_REVISION, 0, control, 0, 0, 0, 0};
    auto place = [&](const std::vector<BYTE>& piece, DWORD* offset) {
        // A missing piece keeps its offset at 0, which readers of a descriptor take as not there.
        if (piece.empty()) return;
        // Align before taking the offset, or it would point at the padding. After the 20-byte
        // header a 16-byte owner SID lands at 20 and the group at 36.
        Align4(out);
        *offset = static_cast<DWORD>(out.size());
        Append(out, piece.data(), piece.size());
    };
    place(owner, &header.Owner);
    place(group, &header.Group);
    place(sacl, &header.Sacl);
    place(dacl, &header.Dacl);
    std::memcpy(out.data(), &header, sizeof(header));

    // Offsets count from the start of the block and not from an address, so the finished bytes can
    // be copied here as they are.
    void* memory = LocalAlloc(LMEM_FIXED, out.size());
    if (memory == nullptr) return FALSE;
    std::memcpy(memory, out.data(), out.size());
    *SecurityDescriptor = memory;
    if (SecurityDescriptorSize != nullptr) *SecurityDescriptorSize = static_cast<ULONG>(out.size());
    return TRUE;
}

// Converts one SID string into LocalAlloc memory that the caller frees with LocalFree. Bad text
// gives ERROR_INVALID_SID here, while a bad SID within a descriptor string gives
// ERROR_INVALID_PARAMETER. *Sid is written only on success.
BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
    if (StringSid == nullptr || Sid == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> sid = um::SidFromString(StringSid);
    if (sid.empty()) return FailBool(ERROR_INVALID_SID);
    void* memory = LocalAlloc(LMEM_FIXED, sid.size());
    if (memory == nullptr) return FALSE;
    std::memcpy(memory, sid.data(), sid.size());
    *Sid = memory;
    return TRUE;
}

}  // extern "C"
