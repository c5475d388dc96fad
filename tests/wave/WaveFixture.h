// The miniport made by its factory, bound to a fake adapter and port, optionally over a real
// filter descriptor that the USB audio class layer builds for a simulated device with the
// miniport's own automation tables. Nothing of tag "PcCr" may be left when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include <string>

#include "UsbAudioTestFixture.h"
#include "WaveFakes.h"
#include "common/PoolTag.h"
#include "sim/kernel/PoolAccounting.h"
#include "wave/IMiniportUsbAudio.h"

namespace wavetest {

inline uint64_t PcCrBlocks() { return sim::PoolAccounting::Instance().OutstandingCount(POOL_TAG("PcCr")); }

class WaveFixture : public usbaudiotest::UsbAudioTestFixture {
protected:
    void SetUp() override {
        UsbAudioTestFixture::SetUp();
        pcCrBaseline_ = PcCrBlocks();
        CreateMiniport();
    }

    // A fresh miniport from the factory, not yet bound.
    void CreateMiniport() {
        ReleaseMiniport();
        PUNKNOWN unknown = NULL;
        ASSERT_EQ(CreateMiniportWaveCyclicUsbAudio(&unknown, CLSID_PortWaveCyclic, NULL, NonPagedPoolNx),
                  STATUS_SUCCESS);
        Wave = static_cast<PMINIPORTWAVECYCLIC>(unknown);
        ASSERT_EQ(Wave->QueryInterface(IID_IMiniportUsbAudio, (PVOID*)&Usb), STATUS_SUCCESS);
        Usb->Release();   // the test holds Wave's reference only
    }

    void TearDown() override {
        UsbAudioTestFixture::TearDown();
        EXPECT_EQ(PcCrBlocks(), pcCrBaseline_);
        EXPECT_EQ(Adapter.References, 1u) << "adapter references left";
        EXPECT_EQ(Port.References, 1u) << "port references left";
    }

    // The miniport goes first (it releases the adapter and the port), then the descriptor.
    void Destroy() override {
        ReleaseMiniport();
        if (Audio) Audio->FreeFilterDescriptor(&Filter);
        UsbAudioTestFixture::Destroy();
    }

    void ReleaseMiniport() {
        if (Wave != NULL) {
            Wave->Release();
            Wave = NULL;
            Usb = NULL;
        }
    }

    NTSTATUS InitMiniport() { return Wave->Init(static_cast<IAdapterUsbAudio*>(&Adapter), NULL, &Port); }

    // A built-in device started under the class layer, its filter built with the miniport's
    // tables and handed to the fake adapter, and a fresh miniport bound to both.
    void StartDevice(const std::string& name) {
        AttachBuiltIn(name);   // drops whatever the test had before
        CreateMiniport();
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ASSERT_EQ(Audio->BuildFilter(&Filter, &MiniportAutomationTables), STATUS_SUCCESS);
        Adapter.Filter = &Filter;
        Adapter.Audio = Audio.get();
        ASSERT_EQ(InitMiniport(), STATUS_SUCCESS);
    }

    FakeAdapter Adapter;
    FakePort Port;
    PCFILTER_DESCRIPTOR Filter{};
    PMINIPORTWAVECYCLIC Wave = NULL;
    PMINIPORTUSBAUDIO Usb = NULL;

private:
    uint64_t pcCrBaseline_ = 0;
};

// A property request as PortCls hands it to a filter item's handler.
struct PropertyCall {
    PCPROPERTY_REQUEST Request{};
    explicit PropertyCall(PMINIPORTWAVECYCLIC miniport, const PCPROPERTY_ITEM* item, ULONG verb, PVOID value,
                          ULONG valueSize, PVOID instance = NULL, ULONG instanceSize = 0) {
        Request.MajorTarget = miniport;
        Request.Node = ULONG(-1);
        Request.PropertyItem = item;
        Request.Verb = verb;
        Request.Value = value;
        Request.ValueSize = valueSize;
        Request.Instance = instance;
        Request.InstanceSize = instanceSize;
    }
    NTSTATUS Send() { return Request.PropertyItem->Handler(&Request); }
};

// The item of a table for a set and id, or NULL.
inline const PCPROPERTY_ITEM* FindItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
    if (table == NULL) return NULL;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM* item = (const PCPROPERTY_ITEM*)((const UCHAR*)table->Properties +
                                                               i * table->PropertyItemSize);
        if (IsEqualGUID(*item->Set, set) && item->Id == id) return item;
    }
    return NULL;
}

}  // namespace wavetest
