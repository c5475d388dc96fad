#include "Registry.h"

#include "RegKeyNode.h"

namespace sim {

RegistryKey::RegistryKey(std::shared_ptr<RegKeyNode> node, std::wstring path)
    : Object(ObjectKind::Key), node_(std::move(node)), path_(std::move(path)) {}

// A key that was never put into a handle table (a kernel caller's reference) completes its
// notifications when it goes away.
RegistryKey::~RegistryKey() { Registry::Instance().CompleteNotifications(*this); }

const std::wstring& RegistryKey::NativePath() const { return node_->path; }

bool RegistryKey::Deleted() const { return node_->deleted.load(); }

void RegistryKey::OnLastHandleClosed() { Registry::Instance().CompleteNotifications(*this); }

}  // namespace sim
