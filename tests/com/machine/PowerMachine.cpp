/*
 * Builds a PnP manager, registers the test driver as a service and plugs in one device, then
 * passes suspend, resume and interface lookups on to that manager.
 */
#include "PowerMachine.h"

#include <wdm.h>
#include <ksmedia.h>

#include "PnpFixture.h"

namespace comtest {

struct PowerMachine::Impl {
    std::unique_ptr<sim::pnp::PnpManager> manager;
    sim::pnp::NodePtr node;
};

PowerMachine::PowerMachine() : impl_(std::make_unique<Impl>())
{
    sim::io::ResetInterfacesForTest();
    impl_->manager = std::make_unique<sim::pnp::PnpManager>();
    sim::pnp::ServiceImage image;
    image.ModulePath = TESSIVO_PNP_TEST_DRIVER;
    impl_->manager->RegisterService(pnptest::kService, image);
    sim::pnp::PlugOptions options;
    options.Service = pnptest::kService;
    impl_->node = impl_->manager->Plug(pnptest::MakeDevice(u"PWR1"), options);
}

PowerMachine::~PowerMachine()
{
    // The device is removed while its manager still exists, since the removal goes through the
    // manager.
    if (impl_->node) impl_->manager->Remove(impl_->node);
    impl_->manager.reset();
}

std::wstring PowerMachine::DevicePath() const
{
    auto interfaces = impl_->manager->Interfaces(&KSCATEGORY_AUDIO);
    if (interfaces.empty()) return L"";
    return L"\\\\?\\" + interfaces.front().SymbolicLink.substr(4);
}

long PowerMachine::Suspend() { return impl_->manager->Suspend(PowerSystemSleeping3); }

long PowerMachine::Resume() { return impl_->manager->Resume(); }

}  // namespace comtest
