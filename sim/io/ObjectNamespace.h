// Names of devices and symbolic links. Keys compare without case; device values are opaque.
// Link targets may name a device followed by a remainder (L"\\Device\\Foo\\wave").
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace sim::io {

class ObjectNamespace {
public:
    static ObjectNamespace& Instance();

    // "\\\\.\\X", "\\DosDevices\\X", "\\GLOBAL??\\X" all become "\\??\\X".
    static std::wstring Normalize(const std::wstring& name);

    bool InsertDevice(const std::wstring& name, void* device);   // false when the name is taken
    void RemoveDevice(const std::wstring& name);
    bool CreateLink(const std::wstring& link, const std::wstring& target);   // false when taken
    bool DeleteLink(const std::wstring& link);                                // false when absent
    // Follows links (a few levels) and returns the device whose name is the longest prefix of
    // the result, with what follows it in *remainder; nullptr when none.
    void* Resolve(const std::wstring& path, std::wstring* remainder) const;

    // Resolve, calling reference(device) before the namespace lock is dropped, so that a
    // device being deleted is either not found or found with its reference taken.
    void* ResolveAndReference(const std::wstring& path, std::wstring* remainder, void (*reference)(void*)) const;

private:
    static std::wstring Key(const std::wstring& name);
    void* ResolveLocked(const std::wstring& path, std::wstring* remainder) const;
    mutable std::mutex lock_;
    std::map<std::wstring, void*> devices_;
    std::map<std::wstring, std::wstring> links_;
};

}  // namespace sim::io
