/*
 * Implements the registry as a tree of nodes under one lock. Open and Create turn a path into a
 * node through Resolve and wrap it in a RegistryKey; the other key operations lock, refuse a
 * deleted node, and work on it directly. Key creation, key deletion and value writes first ask
 * CheckWrite for an injected failure, then change the tree and collect the events of matching
 * watches through Changed. Those events are signalled by SignalAndRelease only after the lock is
 * dropped. Deleted nodes live on for the handles that hold them, marked so that later calls fail.
 */
#include "Registry.h"

#include <algorithm>

#include "../kernel/Clock.h"
#include "../kernel/Dispatcher.h"
#include "../kernel/Process.h"
#include "RegistryPath.h"
#include "RegistryState.h"
#include "RegistryWow64.h"

namespace sim {

namespace {

// The simulated machine has one interactive user.
constexpr wchar_t kDefaultUserSid[] = L"S-1-5-21-3623811015-3361044348-30300820-1013";

// Keys that every Windows machine has and that nobody may delete. The two WOW6432Node keys are
// where the 32-bit view's redirected keys live.
constexpr const wchar_t* kFixedKeys[] = {
    L"\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node",
    L"\\Registry\\Machine\\SOFTWARE\\WOW6432Node",
    L"\\Registry\\Machine\\SYSTEM",
    L"\\Registry\\User",
};

// Gives nullptr for CurrentUser, whose path depends on the current SID; RootPath handles that root
// before it calls here.
const wchar_t* RootSuffix(RegRoot root) {
    switch (root) {
    case RegRoot::Machine: return L"\\Registry\\Machine";
    case RegRoot::Users: return L"\\Registry\\User";
    case RegRoot::ClassesRoot: return L"\\Registry\\Machine\\SOFTWARE\\Classes";
    case RegRoot::CurrentUser: break;
    }
    return nullptr;
}

}  // namespace

uint64_t RegistryNow() { return MachineClock::Instance().Now(); }

// Takes over the one reference each collected watch held on its event. Callers run it after
// leaving the registry lock, so neither SetEvent nor a final Release happens under it. The event
// is signalled before the release because that may be its last reference.
void SignalAndRelease(std::vector<Object*>& events) {
    for (Object* e : events) {
        if (DISPATCHER_HEADER* h = e->Waitable()) SetEvent(h);
        e->Release();
    }
    events.clear();
}

// ---- State helpers ------------------------------------------------------------------------------

RegStatus Registry::State::CheckWrite(const std::wstring& foldedPath) {
    // Each matching fault first lets passFirst writes through, then fails `remaining` writes; a
    // negative `remaining` never runs down. With passFirst 2 and remaining 1, writes one and two
    // pass, the third fails and the fourth passes again. A fault that lets a write through does
    // not end the search, so a later fault on the same path can still fail it. Each call uses up
    // counts, so callers ask once per write, after their own checks.
    for (Fault& f : faults) {
        if (!regpath::IsAtOrBelow(foldedPath, f.foldedPath)) continue;
        if (f.passFirst > 0) {
            --f.passFirst;
            continue;
        }
        if (f.remaining == 0) continue;
        if (f.remaining > 0) --f.remaining;
        return f.error;
    }
    return regstatus::Success;
}

// Walks from the changed node up to the root. A watch on the node itself needs only a matching
// filter; a watch on an ancestor must also cover the subtree. For a value set in A\B, a plain
// watch on B fires and a plain watch on A does not. A watch fires once: it is erased here and its
// event reference moves to `fired`.
void Registry::State::Changed(RegKeyNode& node, uint32_t filter, std::vector<Object*>* fired) {
    bool direct = true;
    for (RegKeyNode* n = &node; n != nullptr; n = n->parent, direct = false) {
        auto& w = n->watches;
        for (auto it = w.begin(); it != w.end();) {
            if ((it->filter & filter) != 0 && (direct || it->subtree)) {
                fired->push_back(it->event);
                it = w.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Fires the watches whatever their filter, since the key they observe is going away.
void Registry::State::TakeWatches(RegKeyNode& node, bool recursive, std::vector<Object*>* fired) {
    for (RegWatch& w : node.watches) fired->push_back(w.event);
    node.watches.clear();
    if (!recursive) return;
    for (auto& [name, child] : node.children) TakeWatches(*child, true, fired);
}

// Marks the whole subtree deleted and cuts the raw parent pointers, because a handle can keep a
// node alive after its parent has been freed.
void Registry::State::Retire(RegKeyNode& node) {
    node.deleted = true;
    node.parent = nullptr;
    for (auto& [name, child] : node.children) Retire(*child);
}

std::shared_ptr<RegKeyNode> Registry::State::FindChild(const RegKeyNode& parent, const std::wstring& name) {
    auto it = parent.children.find(regpath::Fold(name));
    return it == parent.children.end() ? nullptr : it->second;
}

// The caller must have found no child of that name: emplace would leave an existing entry in place
// and the returned node would be outside the tree. Adding a child also updates the parent's write
// time. Notifying watches and checking for injected failures are left to the caller.
std::shared_ptr<RegKeyNode> Registry::State::AddChild(RegKeyNode& parent, const std::wstring& name, bool isVolatile) {
    auto child = std::make_shared<RegKeyNode>();
    child->name = name;
    child->path = parent.path + L"\\" + name;
    child->foldedPath = regpath::Fold(child->path);
    child->parent = &parent;
    child->isVolatile = isVolatile;
    child->lastWriteTime = RegistryNow();
    parent.children.emplace(regpath::Fold(name), child);
    parent.lastWriteTime = child->lastWriteTime;
    return child;
}

std::shared_ptr<RegKeyNode> Registry::State::EnsureFixedPath(RegKeyNode& root, const std::wstring& path) {
    std::vector<std::wstring> parts = regpath::Split(path);
    RegKeyNode* node = &root;
    std::shared_ptr<RegKeyNode> current;
    // Part 0 is the root itself, so the walk starts at 1. Every key on the way becomes fixed,
    // including ones that already existed: the path \Registry\Machine\SYSTEM protects both Machine
    // and SYSTEM. No watches fire and no injected failure applies here.
    for (size_t i = 1; i < parts.size(); ++i) {
        current = FindChild(*node, parts[i]);
        if (!current) current = AddChild(*node, parts[i], false);
        current->fixed = true;
        node = current.get();
    }
    return current;
}

std::shared_ptr<RegKeyNode> Registry::State::NewMachineTree(const std::wstring& userSid) {
    auto root = std::make_shared<RegKeyNode>();
    root->name = L"Registry";
    root->path = L"\\Registry";
    root->foldedPath = regpath::Fold(root->path);
    root->fixed = true;
    root->lastWriteTime = RegistryNow();
    for (const wchar_t* path : kFixedKeys) EnsureFixedPath(*root, path);
    EnsureFixedPath(*root, L"\\Registry\\User\\" + userSid);
    return root;
}

// Takes a native path as it stands, with no 32-bit redirection, and gives nullptr when any part is
// missing. The caller holds the lock.
std::shared_ptr<RegKeyNode> Registry::State::FindPath(const std::wstring& path) const {
    std::vector<std::wstring> parts = regpath::Split(path);
    if (parts.empty() || !regpath::EqualNames(parts[0], L"Registry")) return nullptr;
    std::shared_ptr<RegKeyNode> node = root;
    for (size_t i = 1; i < parts.size() && node; ++i) node = FindChild(*node, parts[i]);
    return node;
}

// ---- Registry -----------------------------------------------------------------------------------

Registry& Registry::Instance() {
    static Registry* instance = new Registry;  // never destroyed, see state_
    return *instance;
}

Registry::Registry() : state_(new State) {
    state_->userSid = kDefaultUserSid;
    state_->root = State::NewMachineTree(state_->userSid);
}

namespace {

// The physical node a path led to, with the path as the caller sees it before redirection.
// `created` speaks of the last key only, not of parents added on the way.
struct Resolved {
    std::shared_ptr<RegKeyNode> node;
    std::wstring logicalPath;
    bool created = false;
};

}  // namespace

// Resolves `path` (see Registry.h) and, with `create`, adds the missing keys. Caller holds the lock.
static RegStatus Resolve(Registry::State& s, RegistryKey* base, std::wstring_view path, bool wow32,
                         const Registry::CreateOptions* create, Resolved* out, std::vector<Object*>* fired) {
    std::vector<std::wstring> logical;
    if (base == nullptr) {
        if (!regpath::IsAbsolute(path)) return regstatus::BadPathName;
        logical = regpath::Split(path);
    } else {
        if (base->Deleted()) return regstatus::KeyDeleted;
        if (!path.empty() && path.front() == L'\\') return regstatus::BadPathName;
        // A relative path is added to the base's logical path, not its native one, so redirection
        // below always starts from an unredirected path. An empty relative path leads back to the
        // base key itself.
        logical = regpath::Split(base->Path());
        for (std::wstring& p : regpath::Split(path)) logical.push_back(std::move(p));
    }
    std::vector<std::wstring> physical = wow32 ? wow64::Redirect32(logical) : logical;

    // Walk from the base key when the target lies below it, so a handle keeps reaching its own
    // key (and its subkeys) even if another key of that name was created after a delete.
    std::shared_ptr<RegKeyNode> node = s.root;
    size_t next = 1;
    if (base != nullptr) {
        std::vector<std::wstring> baseParts = regpath::Split(base->NativePath());
        bool below = baseParts.size() <= physical.size();
        for (size_t i = 0; below && i < baseParts.size(); ++i) below = regpath::EqualNames(baseParts[i], physical[i]);
        if (below) {
            node = base->Node();
            next = baseParts.size();
        }
    }

    bool created = false;
    for (size_t i = next; i < physical.size(); ++i) {
        std::shared_ptr<RegKeyNode> child = Registry::State::FindChild(*node, physical[i]);
        // Reset at each step, so the value left at the end tells whether the last key was new.
        created = false;
        if (!child) {
            bool last = i + 1 == physical.size();
            // An open stops at the first missing key. A create without createParents may add only
            // the last one: for A\B\C with B missing it returns NotFound and adds nothing.
            if (create == nullptr || (!create->createParents && !last)) return regstatus::NotFound;
            if (node->isVolatile && !create->isVolatile) return regstatus::ChildMustBeVolatile;
            // Checked for each missing key, after the other refusals, so a refused create uses up
            // no fault count. If a later key fails, the parents already added stay in the tree and
            // their events stay in `fired`.
            RegStatus injected = s.CheckWrite(regpath::Fold(node->path + L"\\" + physical[i]));
            if (!injected.Ok()) return injected;
            child = Registry::State::AddChild(*node, physical[i], create->isVolatile);
            Registry::State::Changed(*node, kRegNotifyName, fired);
            created = true;
        }
        node = child;
    }
    out->node = node;
    out->logicalPath = regpath::Join(logical);
    out->created = created;
    return regstatus::Success;
}

// Must run before the registry lock is taken: the process lookup takes the same non-recursive
// lock. An explicit view skips that lookup.
static bool UseWow32(const Registry& r, RegView view) {
    if (view == RegView::Wow32) return true;
    if (view == RegView::Native64) return false;
    return r.ProcessIs32Bit(Process::Current());
}

RegStatus Registry::Open(RegistryKey* base, std::wstring_view path, RegView view, KeyRef* result) {
    bool wow32 = UseWow32(*this, view);
    Resolved r;
    std::vector<Object*> fired;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        RegStatus st = Resolve(*state_, base, path, wow32, nullptr, &r, &fired);
        if (!st.Ok()) return st;
    }
    *result = KeyRef(new RegistryKey(r.node, r.logicalPath));
    return regstatus::Success;
}

RegStatus Registry::Create(RegistryKey* base, std::wstring_view path, RegView view, CreateOptions options,
                           KeyRef* result, RegDisposition* disposition) {
    bool wow32 = UseWow32(*this, view);
    Resolved r;
    std::vector<Object*> fired;
    RegStatus st;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        st = Resolve(*state_, base, path, wow32, &options, &r, &fired);
    }
    // Done before the status is looked at, because a create that failed halfway may have added
    // parents whose watches have already been removed.
    SignalAndRelease(fired);
    if (!st.Ok()) return st;
    *result = KeyRef(new RegistryKey(r.node, r.logicalPath));
    if (disposition != nullptr) {
        *disposition = r.created ? RegDisposition::CreatedNew : RegDisposition::OpenedExisting;
    }
    return regstatus::Success;
}

std::wstring Registry::RootPath(RegRoot root) const {
    if (root == RegRoot::CurrentUser) return L"\\Registry\\User\\" + CurrentUserSid();
    return RootSuffix(root);
}

KeyRef Registry::Root(RegRoot root) {
    // Worked out before locking, since the current user's path takes the lock to read the SID.
    std::wstring path = RootPath(root);
    KeyRef stale;  // released after the lock is dropped
    std::lock_guard<std::mutex> guard(state_->lock);
    KeyRef& cached = state_->roots[static_cast<int>(root)];
    // The path comparison catches a cached CurrentUser key that belongs to an earlier SID.
    if (cached && !cached->Deleted() && cached->Path() == path) return cached;
    stale = std::move(cached);
    std::shared_ptr<RegKeyNode> node = state_->FindPath(path);
    if (!node) node = State::EnsureFixedPath(*state_->root, path);
    cached = KeyRef(new RegistryKey(node, path));
    return cached;
}

RegStatus Registry::DeleteKey(RegistryKey& key) {
    std::vector<Object*> fired;
    RegStatus st = regstatus::Success;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        RegKeyNode& node = *key.node_;
        if (node.deleted) return regstatus::KeyDeleted;
        if (node.fixed || node.parent == nullptr || !node.children.empty()) return regstatus::CannotDelete;
        // Comes after the other refusals, so deleting a fixed key or one with subkeys does not use
        // up an injected failure.
        st = state_->CheckWrite(node.foldedPath);
        if (!st.Ok()) return st;
        // Taken before Retire clears node.parent, as the parent's watches are notified last.
        RegKeyNode& parent = *node.parent;
        parent.children.erase(regpath::Fold(node.name));
        parent.lastWriteTime = RegistryNow();
        State::TakeWatches(node, false, &fired);
        State::Retire(node);
        State::Changed(parent, kRegNotifyName, &fired);
    }
    SignalAndRelease(fired);
    return st;
}

// The index follows the order of the folded names, while the name returned is the one used at
// creation. Positions shift when keys come or go: after deleting index 0 of a, b, c, key b is the
// new 0, so a loop that goes on with index 1 skips it.
RegStatus Registry::EnumKey(RegistryKey& key, uint32_t index, std::wstring* name, uint64_t* lastWriteTime) {
    std::lock_guard<std::mutex> guard(state_->lock);
    const RegKeyNode& node = *key.node_;
    if (node.deleted) return regstatus::KeyDeleted;
    if (index >= node.children.size()) return regstatus::NoMoreItems;
    auto it = node.children.begin();
    std::advance(it, index);
    if (name != nullptr) *name = it->second->name;
    if (lastWriteTime != nullptr) *lastWriteTime = it->second->lastWriteTime;
    return regstatus::Success;
}

RegStatus Registry::QueryInfo(RegistryKey& key, RegKeyInfo* info) {
    std::lock_guard<std::mutex> guard(state_->lock);
    const RegKeyNode& node = *key.node_;
    if (node.deleted) return regstatus::KeyDeleted;
    // Name lengths count characters without a terminator, and data sizes count bytes. The maxima
    // stay at their initial values when there is nothing to measure.
    RegKeyInfo out;
    out.name = node.name;
    out.subKeys = static_cast<uint32_t>(node.children.size());
    for (const auto& [folded, child] : node.children) {
        out.maxSubKeyNameLength = std::max(out.maxSubKeyNameLength, static_cast<uint32_t>(child->name.size()));
    }
    out.values = static_cast<uint32_t>(node.values.size());
    for (const RegValue& v : node.values) {
        out.maxValueNameLength = std::max(out.maxValueNameLength, static_cast<uint32_t>(v.name.size()));
        out.maxValueDataSize = std::max(out.maxValueDataSize, static_cast<uint32_t>(v.data.size()));
    }
    out.lastWriteTime = node.lastWriteTime;
    *info = std::move(out);
    return regstatus::Success;
}

// ---- Values -------------------------------------------------------------------------------------

static std::vector<RegValue>::iterator FindValue(RegKeyNode& node, std::wstring_view name) {
    return std::find_if(node.values.begin(), node.values.end(),
                        [&](const RegValue& v) { return regpath::EqualNames(v.name, name); });
}

RegStatus Registry::QueryValue(RegistryKey& key, std::wstring_view name, RegValue* value) {
    std::lock_guard<std::mutex> guard(state_->lock);
    RegKeyNode& node = *key.node_;
    if (node.deleted) return regstatus::KeyDeleted;
    auto it = FindValue(node, name);
    if (it == node.values.end()) return regstatus::NotFound;
    if (value != nullptr) *value = *it;
    return regstatus::Success;
}

RegStatus Registry::SetValue(RegistryKey& key, std::wstring_view name, uint32_t type, const void* data, size_t size) {
    std::vector<Object*> fired;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        RegKeyNode& node = *key.node_;
        if (node.deleted) return regstatus::KeyDeleted;
        RegStatus st = state_->CheckWrite(node.foldedPath);
        if (!st.Ok()) return st;
        auto it = FindValue(node, name);
        if (it == node.values.end()) {
            // A new value gets its name here and its type and data below, in the same steps as a
            // rewrite. A rewrite keeps the first spelling and position: setting PATH over Path
            // leaves the name Path. The push may move the vector's storage, so the iterator is
            // taken again.
            node.values.push_back(RegValue{std::wstring(name), 0, {}});
            it = node.values.end() - 1;
        }
        it->type = type;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // Null data stores an empty value whatever `size` says.
        it->data.assign(bytes, bytes + (bytes != nullptr ? size : 0));
        node.lastWriteTime = RegistryNow();
        // Watches fire even when the new data equals the old.
        State::Changed(node, kRegNotifyLastSet, &fired);
    }
    SignalAndRelease(fired);
    return regstatus::Success;
}

RegStatus Registry::DeleteValue(RegistryKey& key, std::wstring_view name) {
    std::vector<Object*> fired;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        RegKeyNode& node = *key.node_;
        if (node.deleted) return regstatus::KeyDeleted;
        auto it = FindValue(node, name);
        // A missing value is reported before the fault check, so it uses up no injected failure.
        if (it == node.values.end()) return regstatus::NotFound;
        RegStatus st = state_->CheckWrite(node.foldedPath);
        if (!st.Ok()) return st;
        node.values.erase(it);
        node.lastWriteTime = RegistryNow();
        State::Changed(node, kRegNotifyLastSet, &fired);
    }
    SignalAndRelease(fired);
    return regstatus::Success;
}

// Values are numbered in the order first written, not by name, and deleting one moves the later
// ones down.
RegStatus Registry::EnumValue(RegistryKey& key, uint32_t index, RegValue* value) {
    std::lock_guard<std::mutex> guard(state_->lock);
    const RegKeyNode& node = *key.node_;
    if (node.deleted) return regstatus::KeyDeleted;
    if (index >= node.values.size()) return regstatus::NoMoreItems;
    if (value != nullptr) *value = node.values[index];
    return regstatus::Success;
}

// ---- Shortcuts ----------------------------------------------------------------------------------

bool Registry::KeyExists(std::wstring_view path) {
    KeyRef key;
    return Open(nullptr, path, RegView::Native64, &key).Ok();
}

// Opening and reading lock separately, so a key deleted in between gives KeyDeleted rather than
// NotFound.
RegStatus Registry::ReadValue(std::wstring_view keyPath, std::wstring_view name, RegValue* value) {
    KeyRef key;
    RegStatus st = Open(nullptr, keyPath, RegView::Native64, &key);
    return st.Ok() ? QueryValue(*key, name, value) : st;
}

// Creating a missing key and setting the value are separate writes to the fault check. With
// passFirst 1 on a key that does not exist yet, the key is created and the value then fails.
RegStatus Registry::WriteValue(std::wstring_view keyPath, std::wstring_view name, uint32_t type,
                               const std::vector<uint8_t>& data) {
    KeyRef key;
    RegStatus st = Create(nullptr, keyPath, RegView::Native64, CreateOptions{}, &key, nullptr);
    return st.Ok() ? SetValue(*key, name, type, data.data(), data.size()) : st;
}

// ---- Write-failure injection --------------------------------------------------------------------

uint64_t Registry::InjectWriteFailure(std::wstring_view keyPath, RegStatus error, uint32_t passFirst, int32_t count) {
    std::lock_guard<std::mutex> guard(state_->lock);
    uint64_t id = state_->nextFaultId++;
    // The path is split, joined and folded to the form of the nodes' foldedPath, which CheckWrite
    // compares it with. A negative count fails writes until the fault is cleared, and 0 never
    // fails one.
    state_->faults.push_back(State::Fault{id, regpath::Fold(regpath::Join(regpath::Split(keyPath))), error,
                                          passFirst, count < 0 ? -1 : count});
    return id;
}

void Registry::ClearWriteFailure(uint64_t id) {
    std::lock_guard<std::mutex> guard(state_->lock);
    std::erase_if(state_->faults, [id](const State::Fault& f) { return f.id == id; });
}

void Registry::ClearWriteFailures() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->faults.clear();
}

// ---- Processes and user -------------------------------------------------------------------------

void Registry::SetProcessIs32Bit(Process& process, bool is32Bit) {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (is32Bit) {
        state_->wow32Processes.insert(process.Id());
    } else {
        state_->wow32Processes.erase(process.Id());
    }
}

bool Registry::ProcessIs32Bit(const Process& process) const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->wow32Processes.count(process.Id()) != 0;
}

// The previous user's keys stay in the tree. Dropping the cached CurrentUser key makes the next
// Root call resolve the new user's path.
void Registry::SetCurrentUserSid(std::wstring sid) {
    KeyRef stale;
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->userSid = std::move(sid);
    State::EnsureFixedPath(*state_->root, L"\\Registry\\User\\" + state_->userSid);
    stale = std::move(state_->roots[static_cast<int>(RegRoot::CurrentUser)]);
}

std::wstring Registry::CurrentUserSid() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->userSid;
}

// Replaces the tree and fires the watches of the old one. Open handles stay valid objects, but
// their nodes are retired, so their operations return KeyDeleted instead of changing a detached
// tree. The fault id counter is not reset, so an id from before cannot clear a fault injected
// later.
void Registry::Reset() {
    std::vector<Object*> fired;
    // One slot per RegRoot value. Declared outside the locked block, so the old root keys are
    // released after the lock is dropped.
    KeyRef stale[4];
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        State::TakeWatches(*state_->root, true, &fired);
        State::Retire(*state_->root);
        state_->userSid = kDefaultUserSid;
        state_->root = State::NewMachineTree(state_->userSid);
        state_->faults.clear();
        state_->wow32Processes.clear();
        for (int i = 0; i < 4; ++i) stale[i] = std::move(state_->roots[i]);
    }
    SignalAndRelease(fired);
}

}  // namespace sim
