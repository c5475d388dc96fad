// Security descriptors on named objects: the shared mutexes' descriptor (World may synchronize
// and modify state, low mandatory label) built through the API and through SDDL, the access
// checks it passes across users and integrity levels, and malformed descriptors.
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <vector>

#include "UmTestSupport.h"

using umtest::OtherUserToken;
using umtest::TestProcess;

namespace {

// SYNCHRONIZE is 0x00100000 and MUTEX_MODIFY_STATE is 0x0001, together 0x00100001, the mask that
// the SDDL text below spells out.
constexpr DWORD kSharedMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// The shared mutexes' descriptor made from its parts, as the device library builds it.
class SharedMutexDescriptor {
public:
    // Each step runs only if all earlier ones succeeded, and ok_ keeps the outcome. The descriptor
    // holds pointers to the two ACL buffers and the attributes point to the descriptor, so this
    // object must outlive every use of sd() and sa().
    SharedMutexDescriptor() {
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
        ok_ = AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone_) &&
              AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0, &low_);
        // SidStart already stands for the first DWORD of the SID, hence the subtraction. For
        // World: 8 (ACL) + 12 (ACE) - 4 + 12 (SID) = 28 bytes, an exact fit. If a SID could not be
        // made, its length counts as 0 so that no null SID is measured.
        DWORD daclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + (ok_ ? GetLengthSid(everyone_) : 0);
        DWORD saclSize = sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) - sizeof(DWORD) + (ok_ ? GetLengthSid(low_) : 0);
        // Both buffers get their final size before their addresses are taken; resizing later could
        // move them and leave the descriptor pointing at freed memory.
        dacl_.resize(daclSize);
        sacl_.resize(saclSize);
        auto* dacl = reinterpret_cast<PACL>(dacl_.data());
        auto* sacl = reinterpret_cast<PACL>(sacl_.data());
        ok_ = ok_ && InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
              InitializeAcl(dacl, daclSize, ACL_REVISION) &&
              AddAccessAllowedAce(dacl, ACL_REVISION, kSharedMutexRights, everyone_) &&
              SetSecurityDescriptorDacl(&sd_, TRUE, dacl, FALSE) && InitializeAcl(sacl, saclSize, ACL_REVISION) &&
              AddMandatoryAce(sacl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, low_) &&
              SetSecurityDescriptorSacl(&sd_, TRUE, sacl, FALSE);
        sa_.nLength = sizeof(sa_);
        sa_.lpSecurityDescriptor = &sd_;
        sa_.bInheritHandle = TRUE;
    }
    ~SharedMutexDescriptor() {
        // Counterpart of AllocateAndInitializeSid. The builder test counts the heap blocks left
        // behind, so a SID that is not freed fails there.
        FreeSid(everyone_);
        FreeSid(low_);
    }
    bool ok() const { return ok_; }
    SECURITY_DESCRIPTOR* sd() { return &sd_; }
    LPSECURITY_ATTRIBUTES sa() { return &sa_; }

private:
    bool ok_ = false;
    PSID everyone_ = nullptr;
    PSID low_ = nullptr;
    // Backing storage for the ACLs: sd_ only points into these bytes.
    std::vector<BYTE> dacl_;
    std::vector<BYTE> sacl_;
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES sa_{};
};

// An identity to open the mutex under; who names it in the failure trace.
struct Opener {
    const char* who;
    sim::ProcessToken token;
};

// Every user and integrity level creates-or-opens with exactly the two rights, and may use it;
// asking for more than the descriptor grants fails.
void ExpectUsableByEveryone(LPSECURITY_ATTRIBUTES sa, const wchar_t* name) {
    TestProcess creator(L"creator.exe");
    // This handle stays open through the whole loop and keeps the name alive, which is why each
    // opener must see ERROR_ALREADY_EXISTS.
    HANDLE mine = creator.Run([&] { return CreateMutexExW(sa, name, 0, kSharedMutexRights); });
    ASSERT_NE(mine, nullptr);
    // The second token field is the integrity level: 0x1000 is low, 0x3000 is high. The rows vary
    // the user, the level and both together, so the DACL and the label are each put to the test.
    const Opener openers[] = {
        {"another user", OtherUserToken()},
        {"a low-integrity process", sim::ProcessToken{sim::InteractiveUserToken().UserSid, 0x1000, false}},
        {"another user at low integrity", OtherUserToken(0x1000)},
        {"an elevated process", sim::ProcessToken{sim::InteractiveUserToken().UserSid, 0x3000, true}},
    };
    for (const auto& o : openers) {
        SCOPED_TRACE(o.who);
        TestProcess p(L"opener.exe");
        // Set before Run, so that the calls inside are checked against this token and not the
        // default one.
        p.SetToken(o.token);
        p.Run([&] {
            HANDLE h = CreateMutexExW(sa, name, 0, kSharedMutexRights);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
            // Nobody holds the mutex at this point, as each opener releases it before the next one
            // starts; a zero timeout is therefore enough.
            EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
            EXPECT_TRUE(ReleaseMutex(h));
            // MUTEX_ALL_ACCESS includes rights outside the granted mask. The request is refused as
            // a whole, not cut down to what is allowed.
            EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_EQ(CreateMutexW(nullptr, FALSE, name), nullptr);  // asks for all access
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            CloseHandle(h);
        });
    }
    // Handle values belong to one process's table, so the mutex is closed in the process that
    // created it.
    creator.Run([&] { CloseHandle(mine); });
}

TEST(UmSecurity, SharedMutexDescriptorBuiltFromItsPartsIsAccepted) {
    TestProcess builder(L"builder.exe");
    builder.Run([] {
        // Made inside Run so that its allocations count towards builder, and destroyed when the
        // lambda returns, before the heap is checked.
        SharedMutexDescriptor d;
        ASSERT_TRUE(d.ok());
        EXPECT_TRUE(IsValidSecurityDescriptor(d.sd()));
        ExpectUsableByEveryone(d.sa(), L"Global\\Tessivo.Test.SharedByApi");
    });
    EXPECT_EQ(sim::UserStateOf(builder.Process()).HeapBlocks(), 0u);  // the SIDs were freed
}

TEST(UmSecurity, SharedMutexDescriptorFromSddlHasTheSameAces) {
    TestProcess p(L"p.exe");
    p.Run([] {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ULONG size = 0;
        // The DACL allows (A) the mask 0x00100001 to Everyone (WD). The SACL holds a mandatory
        // label (ML) with no-write-up (NW) at low level (LW). These are the same two entries that
        // SharedMutexDescriptor builds by hand.
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100001;;;WD)S:(ML;;NW;;;LW)",
                                                                         SDDL_REVISION_1, &sd, &size));
        EXPECT_EQ(GetSecurityDescriptorLength(sd), size);
        EXPECT_TRUE(IsValidSecurityDescriptor(sd));

        BOOL present = FALSE, defaulted = TRUE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        ASSERT_TRUE(present);
        ASSERT_EQ(dacl->AceCount, 1);
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(allowed->Mask, kSharedMutexRights);
        BYTE world[SECURITY_MAX_SID_SIZE];
        DWORD worldSize = sizeof(world);
        ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, world, &worldSize));
        // SidStart is the first DWORD of a SID stored in place at the end of the ACE, so its
        // address serves as the SID's address.
        EXPECT_TRUE(EqualSid(&allowed->SidStart, world));

        PACL sacl = nullptr;
        // Reuses present and defaulted, so the DACL's values have to be checked before this call.
        ASSERT_TRUE(GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted));
        ASSERT_TRUE(present);
        ASSERT_TRUE(GetAce(sacl, 0, &ace));
        auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
        EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
        EXPECT_EQ(label->Mask, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP);
        BYTE lowLabel[SECURITY_MAX_SID_SIZE];
        DWORD lowSize = sizeof(lowLabel);
        ASSERT_TRUE(CreateWellKnownSid(WinLowLabelSid, nullptr, lowLabel, &lowSize));
        EXPECT_TRUE(EqualSid(&label->SidStart, lowLabel));

        SECURITY_ATTRIBUTES sa{sizeof(sa), sd, TRUE};
        ExpectUsableByEveryone(&sa, L"Global\\Tessivo.Test.SharedBySddl");
        // The conversion allocated the descriptor and leaves it to the caller to free. sa points
        // to it, so this must come after the last use; the heap check below notices if it is left
        // out.
        EXPECT_EQ(LocalFree(sd), nullptr);
    });
    EXPECT_EQ(sim::UserStateOf(p.Process()).HeapBlocks(), 0u);
}

TEST(UmSecurity, DefaultSecurityKeepsOtherUsersOutAndLowProcessesFromWritingUp) {
    TestProcess owner(L"owner.exe");
    // Null attributes give the mutex its default security, taken from owner's identity.
    HANDLE m = owner.Run([] { return CreateMutexW(nullptr, FALSE, L"Global\\Tessivo.Test.Private"); });
    HANDLE e = owner.Run([] { return CreateEventW(nullptr, TRUE, FALSE, L"Global\\Tessivo.Test.PrivateEvent"); });
    ASSERT_NE(m, nullptr);
    ASSERT_NE(e, nullptr);

    TestProcess stranger(L"stranger.exe");
    stranger.SetToken(OtherUserToken());
    stranger.Run([] {
        // SYNCHRONIZE alone is already refused: the default grants another user nothing, not even
        // waiting.
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Tessivo.Test.Private"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    });

    TestProcess low(L"low.exe");
    // The same user as the owner, only at low integrity, so that a refusal comes from the
    // integrity level and not from the user.
    low.SetToken(sim::ProcessToken{sim::InteractiveUserToken().UserSid, 0x1000, false});
    low.Run([] {
        HANDLE wait = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\Tessivo.Test.PrivateEvent");
        EXPECT_NE(wait, nullptr);
        // Setting an event counts as writing, which a lower level may not do to a higher one; the
        // waiting access just above was granted.
        EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\Tessivo.Test.PrivateEvent"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        CloseHandle(wait);

        // What a low process makes carries its own level: another low process may change it.
        HANDLE mine = CreateEventW(nullptr, TRUE, FALSE, L"Tessivo.Test.LowMade");
        EXPECT_NE(mine, nullptr);
        HANDLE again = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Tessivo.Test.LowMade");
        EXPECT_NE(again, nullptr);
        CloseHandle(again);
        CloseHandle(mine);
    });
    owner.Run([&] {
        CloseHandle(e);
        CloseHandle(m);
    });
}

TEST(UmSecurity, LowLabelOpensAnEventToLowProcesses) {
    TestProcess owner(L"owner.exe");
    // Access for another user at low integrity needs both parts: the DACL's entry for Everyone and
    // the low label. Without the label, the full access granted would still not let a low process
    // set the event.
    HANDLE e = owner.Run([] {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)S:(ML;;NW;;;LW)",
                                                                         SDDL_REVISION_1, &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
        HANDLE h = CreateEventW(&sa, TRUE, FALSE, L"Global\\Tessivo.Test.LowLabelled");
        // Freed as soon as the event exists, so the open further down is checked against what the
        // event itself kept.
        LocalFree(sd);
        return h;
    });
    ASSERT_NE(e, nullptr);
    TestProcess low(L"low.exe");
    low.SetToken(OtherUserToken(0x1000));
    low.Run([] {
        HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\Tessivo.Test.LowLabelled");
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(SetEvent(h));
        CloseHandle(h);
    });
    // The owner sees the event set by the other process, which proves that both opened the same
    // object and not two of the same name.
    EXPECT_EQ(owner.Run([&] { return WaitForSingleObject(e, 0); }), WAIT_OBJECT_0);
    owner.Run([&] { CloseHandle(e); });
}

struct BadSddl {
    const wchar_t* text;
    DWORD revision;
    DWORD error;
};

TEST(UmSecurity, MalformedDescriptorsAreRefused) {
    // All but the last row have faulty text. The last has valid text with revision 2, so its
    // different error shows that the revision is checked in its own right.
    const BadSddl cases[] = {
        {L"D:(A;;GA;;;WD", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},      // unclosed ACE
        {L"D:(X;;GA;;;WD)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},     // unknown ACE type
        {L"D:(A;;QQ;;;WD)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},     // unknown right
        {L"D:(A;;GA;;;S-1-x)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},  // bad SID
        {L"D:(ML;;NW;;;LW)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},    // a label in the DACL
        {L"Q:x", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},
        {L"D:(A;;GA;;;WD)", 2, ERROR_UNKNOWN_REVISION},
    };
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, c.revision, &sd, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }

    // A descriptor of an unknown revision, and one whose ACL claims more ACEs than it holds.
    SECURITY_DESCRIPTOR sd{};
    // SECURITY_DESCRIPTOR_REVISION is 1. The mutex below has no name, so the descriptor must be
    // checked even for an object nobody else can open by name.
    sd.Revision = 2;
    SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
    EXPECT_EQ(CreateMutexW(&sa, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
    // Room for the ACL header and not a single ACE; the count of 3 written below is therefore
    // false.
    alignas(4) BYTE aclBytes[sizeof(ACL)];
    auto* acl = reinterpret_cast<PACL>(aclBytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof(aclBytes), ACL_REVISION));
    acl->AceCount = 3;
    // Resets the revision spoiled above. sa still points to this same sd, so the event creation
    // below sees the new contents.
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // Attaching the ACL succeeds although its count is wrong; the fault only comes out when the
    // descriptor is validated or used.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    EXPECT_FALSE(IsValidSecurityDescriptor(&sd));
    EXPECT_EQ(CreateEventW(&sa, FALSE, FALSE, L"Tessivo.Test.BadAcl"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
}

TEST(UmSecurity, AclBuildingChecksItsSpaceAndItsSids) {
    BYTE world[SECURITY_MAX_SID_SIZE];
    // Too small on purpose. The failed call writes back the size it needs, 8 bytes of header plus
    // one 4-byte subauthority = 12, and the second call passes with that value.
    DWORD worldSize = 4;
    EXPECT_FALSE(CreateWellKnownSid(WinWorldSid, nullptr, world, &worldSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(worldSize, 12u);
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, world, &worldSize));

    // 16 bytes: the ACL header fits, but the 8 bytes left cannot hold an ACE for World, which
    // takes 8 + 12 = 20.
    alignas(4) BYTE small[sizeof(ACL) + 8];
    auto* acl = reinterpret_cast<PACL>(small);
    // One byte short of the header itself.
    EXPECT_FALSE(InitializeAcl(acl, sizeof(ACL) - 1, ACL_REVISION));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(InitializeAcl(acl, sizeof(small), ACL_REVISION));
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, world));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
    // A refused ACE leaves the list as it was.
    EXPECT_EQ(acl->AceCount, 0);

    // Room enough for 8 + 20 = 28 bytes, so the refusal of the label ACE below cannot be due to
    // space.
    alignas(4) BYTE roomy[64];
    acl = reinterpret_cast<PACL>(roomy);
    ASSERT_TRUE(InitializeAcl(acl, sizeof(roomy), ACL_REVISION));
    EXPECT_FALSE(AddMandatoryAce(acl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, world));  // not a label
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The ACL is still usable after the refusal, and the count of 1 shows that only this ACE went
    // in.
    EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, world));
    EXPECT_EQ(acl->AceCount, 1);
    EXPECT_TRUE(IsValidAcl(acl));
}

}  // namespace
