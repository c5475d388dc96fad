// The one registry of the simulated computer.
//
// A single tree rooted at "\Registry" serves both sides of the machine: the user routines
// (RegOpenKeyExW... in platform/src/um) reach it through HKEY_LOCAL_MACHINE ("\Registry\Machine"),
// HKEY_CURRENT_USER ("\Registry\User\<user SID>") and HKEY_CLASSES_ROOT
// ("\Registry\Machine\SOFTWARE\Classes"); the kernel routines (ZwOpenKey, RtlQueryRegistryValues,
// IoOpenDeviceRegistryKey...) use the native paths directly.
//
// Key names compare case-insensitively and keep the case they were created with. Values keep the
// type and the bytes exactly as written; nothing is appended or checked, so a REG_SZ written
// without its terminator reads back without it. The empty value name is the key's default value.
//
// A process marked 32-bit (or a call that asks for the 32-bit view) sees the redirected view of
// HKLM\SOFTWARE (HKLM\SOFTWARE\WOW6432Node); the 64-bit view is never redirected.
//
// Opened keys are RegistryKey objects: sim::Objects of kind Key that the callers put into a
// process's handle table. Closing the last handle of a key sets the events of the change
// notifications armed through it, so ending a process completes its pending notifications.
//
// Thread-safe: one lock guards the whole tree; events are set after it is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../kernel/Object.h"
#include "RegStatus.h"

namespace sim {

class Process;
struct RegKeyNode;  // a key of the tree (private to the registry)

// Change filters of Registry::Notify (the REG_NOTIFY_CHANGE_* values).
inline constexpr uint32_t kRegNotifyName = 0x1;        // a subkey was added or deleted
inline constexpr uint32_t kRegNotifyAttributes = 0x2;  // attributes of a key changed
inline constexpr uint32_t kRegNotifyLastSet = 0x4;     // a value was set or deleted
inline constexpr uint32_t kRegNotifySecurity = 0x8;    // a key's security changed
inline constexpr uint32_t kRegNotifyAll = 0xF;

// Which view of HKLM\SOFTWARE a path is resolved in. Default: the calling process's own view.
enum class RegView { Default, Native64, Wow32 };

enum class RegDisposition { CreatedNew, OpenedExisting };

// The keys behind the predefined user-mode handles.
enum class RegRoot { Machine, Users, CurrentUser, ClassesRoot };

struct RegValue {
    std::wstring name;  // as written (case kept)
    uint32_t type = 0;  // REG_* as written
    std::vector<uint8_t> data;
};

struct RegKeyInfo {
    std::wstring name;                  // the key's own name (last path component)
    uint32_t subKeys = 0;
    uint32_t maxSubKeyNameLength = 0;   // characters, no terminator
    uint32_t values = 0;
    uint32_t maxValueNameLength = 0;    // characters, no terminator
    uint32_t maxValueDataSize = 0;      // bytes
    uint64_t lastWriteTime = 0;         // machine time (100 ns units)
};

// An opened key. Each open makes a new object, as each NtOpenKey makes a new key body.
class RegistryKey : public Object {
public:
    RegistryKey(std::shared_ptr<RegKeyNode> node, std::wstring path);
    ~RegistryKey() override;

    // The path the key was opened by, in the view it was opened in ("\Registry\Machine\SOFTWARE").
    const std::wstring& Path() const { return path_; }
    // Where the key lives in the tree ("\Registry\Machine\SOFTWARE\WOW6432Node" for the 32-bit
    // view of SOFTWARE).
    const std::wstring& NativePath() const;
    // The key was deleted (or the tree was replaced by Load/Reset) after it was opened.
    bool Deleted() const;

    // Completes the notifications armed through this key, as closing a key handle does.
    void OnLastHandleClosed() override;

    // The tree node (opaque outside the registry).
    const std::shared_ptr<RegKeyNode>& Node() const { return node_; }

private:
    friend class Registry;
    std::shared_ptr<RegKeyNode> node_;
    std::wstring path_;
};

// Owns one reference to a RegistryKey.
class KeyRef {
public:
    KeyRef() = default;
    explicit KeyRef(RegistryKey* adopt) : p_(adopt) {}  // takes over one reference
    KeyRef(const KeyRef& other) : p_(other.p_) { if (p_ != nullptr) p_->AddRef(); }
    KeyRef(KeyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    KeyRef& operator=(KeyRef other) noexcept { std::swap(p_, other.p_); return *this; }
    ~KeyRef() { Reset(); }

    RegistryKey* get() const { return p_; }
    RegistryKey* operator->() const { return p_; }
    RegistryKey& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller.
    RegistryKey* Detach() { return std::exchange(p_, nullptr); }
    void Reset() { if (RegistryKey* p = std::exchange(p_, nullptr)) p->Release(); }

private:
    RegistryKey* p_ = nullptr;
};

class Registry {
public:
    static Registry& Instance();

    // ---- Keys --------------------------------------------------------------------------------
    // Paths: an absolute path starts with "\Registry" and is used with base == nullptr; any other
    // path is relative to `base` and must not start with a backslash. Empty components (a
    // trailing backslash) are ignored; an empty relative path names `base` itself.

    // Opens an existing key.
    RegStatus Open(RegistryKey* base, std::wstring_view path, RegView view, KeyRef* result);

    struct CreateOptions {
        bool isVolatile = false;       // not kept by Save; its subkeys must be volatile too
        bool createParents = true;     // create missing intermediate keys (the Win32 way)
    };
    // Opens the key, creating it when it is missing.
    RegStatus Create(RegistryKey* base, std::wstring_view path, RegView view, CreateOptions options,
                     KeyRef* result, RegDisposition* disposition);

    // The key behind a predefined handle (always present, never deleted).
    KeyRef Root(RegRoot root);
    std::wstring RootPath(RegRoot root) const;

    // Deletes the key itself; it must have no subkeys.
    RegStatus DeleteKey(RegistryKey& key);

    // Subkeys in index order (names compared case-insensitively).
    RegStatus EnumKey(RegistryKey& key, uint32_t index, std::wstring* name, uint64_t* lastWriteTime);
    RegStatus QueryInfo(RegistryKey& key, RegKeyInfo* info);

    // ---- Values ------------------------------------------------------------------------------
    RegStatus QueryValue(RegistryKey& key, std::wstring_view name, RegValue* value);
    RegStatus SetValue(RegistryKey& key, std::wstring_view name, uint32_t type, const void* data, size_t size);
    RegStatus DeleteValue(RegistryKey& key, std::wstring_view name);
    // Values in the order they were first written.
    RegStatus EnumValue(RegistryKey& key, uint32_t index, RegValue* value);

    // ---- Change notification -----------------------------------------------------------------
    // Arms a one-shot notification: `event` (a waitable event object; a reference is kept) is set
    // on the first change matching `filter` of the key, or of any key below it with
    // `watchSubtree`; also when the key is deleted and when the last handle of `key` is closed.
    RegStatus Notify(RegistryKey& key, bool watchSubtree, uint32_t filter, Object* event);
    // Drops notifications armed through `key` with `event` without setting it.
    void CancelNotify(RegistryKey& key, Object* event);
    // Sets the events of every notification armed through `key` and drops them.
    void CompleteNotifications(RegistryKey& key);
    size_t ArmedNotifications(RegistryKey& key) const;

    // ---- Shortcuts for tests and tools (absolute paths, 64-bit view) -------------------------
    bool KeyExists(std::wstring_view path);
    RegStatus ReadValue(std::wstring_view keyPath, std::wstring_view name, RegValue* value);
    // Creates the key when needed.
    RegStatus WriteValue(std::wstring_view keyPath, std::wstring_view name, uint32_t type,
                         const std::vector<uint8_t>& data);

    // ---- Write-failure injection -------------------------------------------------------------
    // Writes to the key at `keyPath` (native absolute path) or below it fail with `error`: setting
    // or deleting a value, creating a key, deleting a key. The first `passFirst` matching writes
    // still succeed; then `count` writes fail (-1: all of them). Returns an id for ClearWriteFailure.
    uint64_t InjectWriteFailure(std::wstring_view keyPath, RegStatus error, uint32_t passFirst = 0,
                                int32_t count = -1);
    void ClearWriteFailure(uint64_t id);
    void ClearWriteFailures();

    // ---- Processes and user -------------------------------------------------------------------
    // Simulated processes are 64-bit; a 32-bit one resolves RegView::Default in the 32-bit view.
    void SetProcessIs32Bit(Process& process, bool is32Bit);
    bool ProcessIs32Bit(const Process& process) const;
    // The user behind HKEY_CURRENT_USER (a fixed simulated user by default).
    void SetCurrentUserSid(std::wstring sid);
    std::wstring CurrentUserSid() const;

    // ---- Persistence -------------------------------------------------------------------------
    // The text form (ASCII, one line per key or value; see RegistryFile.cpp). Volatile keys are
    // left out. Load/Deserialize replace the whole tree and leave it unchanged on error; keys
    // opened before see themselves deleted.
    std::string Serialize() const;
    bool Deserialize(std::string_view text, std::string* error);
    bool Save(const std::string& file, std::string* error) const;
    bool Load(const std::string& file, std::string* error);

    // Back to a fresh machine: the fixed keys only, no injected failures, no 32-bit processes,
    // the default user.
    void Reset();

    struct State;

private:
    Registry();
    State* state_;  // never destroyed: threads may still use the registry at exit
};

// Shorthand for the per-process setting.
inline void SetProcessIs32Bit(Process& process, bool is32Bit) {
    Registry::Instance().SetProcessIs32Bit(process, is32Bit);
}

}  // namespace sim
