// The WaveCyclic miniport against a fake adapter and port: its factory and interfaces, Init and
// destruction, the filter description, stream creation refusals, power
// notifications and the adapter's IMiniportUsbAudio calls that need no stream.
#include "WaveFixture.h"

#include "sim/kernel/Trace.h"

namespace wavetest {
namespace {

// Drives a miniport through its COM interfaces and judges it by what the fakes recorded: reference
// counts, calls to the adapter, pool blocks and trace lines. The fixture supplies Wave and Usb,
// two faces of one miniport, and Adapter and Port, whose own count of 1 is the base line for the
// reference checks. InitMiniport has to run before a test can expect anything to reach the adapter
// or the port. ReleaseMiniport drops the fixture's reference, so checks on destruction come after
// it and need every queried interface to be released first.
class MiniportTest : public WaveFixture {};

TEST_F(MiniportTest, TheFactoryAnswersItsInterfacesAndRefusesTheRest) {
    PVOID primary = static_cast<PMINIPORTUSBAUDIO>(Usb);
    struct Case {
        const char* Name;
        const GUID* Iid;
        bool Answered;
        PVOID Face;   // NULL: any, as long as it is the named interface
    };
    const Case cases[] = {
        {"IUnknown is the primary interface", &IID_IUnknown, true, primary},
        {"IMiniportUsbAudio", &IID_IMiniportUsbAudio, true, primary},
        {"IMiniport", &IID_IMiniport, true, static_cast<PVOID>(Wave)},
        {"IMiniportWaveCyclic", &IID_IMiniportWaveCyclic, true, static_cast<PVOID>(Wave)},
        {"IPowerNotify", &IID_IPowerNotify, true, NULL},
        {"IMiniportAudioSignalProcessing", &IID_IMiniportAudioSignalProcessing, true, NULL},
        {"IPinCount is refused", &IID_IPinCount, false, NULL},
        {"IPort is not the miniport's", &IID_IPort, false, NULL},
        {"IAdapterUsbAudio is not the miniport's", &IID_IAdapterUsbAudio, false, NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The 0x1 is a marker. A refusal has to overwrite it with NULL, so a query that failed
        // without touching the out parameter would be caught below.
        PVOID out = reinterpret_cast<PVOID>(0x1);
        NTSTATUS status = Wave->QueryInterface(*c.Iid, &out);
        if (!c.Answered) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_NE(out, nullptr);
        if (c.Face != NULL) {
            EXPECT_EQ(out, c.Face);
        }
        // Every face reaches the same object and adds a reference to it.
        PUNKNOWN face = static_cast<PUNKNOWN>(out);
        // The fixture holds one reference and the query added a second, so AddRef answers 3. The
        // two releases undo the AddRef and the query, which brings the count back to 1 for the
        // next row.
        EXPECT_EQ(face->AddRef(), 3u);
        EXPECT_EQ(face->Release(), 2u);
        EXPECT_EQ(face->Release(), 1u);
    }
    // A refused query leaves the count alone; the last release frees the object.
    EXPECT_EQ(PcCrBlocks(), 1u);
    // The block count can only fall to 0 here if no row above left a reference behind.
    ReleaseMiniport();
    EXPECT_EQ(PcCrBlocks(), 0u);
}

TEST_F(MiniportTest, TheFactoryFailsCleanlyWithoutPool) {
    // The accounting is a singleton shared by the whole test program, so the armed failure is
    // cleared again at the end of the test.
    sim::PoolAccounting::Instance().FailAllocations(POOL_TAG("PcCr"), 1);
    // Starts as a non-null marker, so the check for nullptr proves that the factory wrote to it on
    // failure.
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(0x1);
    EXPECT_EQ(CreateMiniportWaveCyclicUsbAudio(&unknown, CLSID_PortWaveCyclic, NULL, NonPagedPoolNx),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unknown, nullptr);
    sim::PoolAccounting::Instance().ClearFailures();
}

TEST_F(MiniportTest, InitTakesTheAdapterAndThePortAndDestructionGivesThemBack) {
    PCFILTER_DESCRIPTOR descriptor{};
    Adapter.Filter = &descriptor;
    PPCFILTER_DESCRIPTOR described = reinterpret_cast<PPCFILTER_DESCRIPTOR>(0x1);
    // Before Init the call still succeeds and hands out NULL, so a caller has to look at the
    // pointer and not only at the status.
    ASSERT_EQ(Wave->GetDescription(&described), STATUS_SUCCESS);
    EXPECT_EQ(described, nullptr);   // nothing before Init

    ASSERT_EQ(InitMiniport(), STATUS_SUCCESS);
    // One reference is the fake's own and one is Init's. Destruction has to bring both counts back
    // to 1.
    EXPECT_EQ(Adapter.References, 2u);
    EXPECT_EQ(Port.References, 2u);
    ASSERT_EQ(Adapter.MiniportCalls.size(), 1u);
    EXPECT_EQ(Adapter.MiniportCalls[0], Usb);   // the adapter gets the private interface
    ASSERT_EQ(Wave->GetDescription(&described), STATUS_SUCCESS);
    EXPECT_EQ(described, &descriptor);

    ReleaseMiniport();
    ASSERT_EQ(Adapter.MiniportCalls.size(), 2u);
    // The adapter is told NULL on destruction, so it does not keep a pointer to a miniport that is
    // gone.
    EXPECT_EQ(Adapter.MiniportCalls[1], nullptr);
    EXPECT_EQ(Adapter.References, 1u);
    EXPECT_EQ(Port.References, 1u);
}

TEST_F(MiniportTest, InitWithoutTheAdapterInterfaceHoldsNothing) {
    // Makes the adapter's query fail, so Init cannot get the interface it needs. The counts of 1
    // below show that no reference to the port is left behind by the failed Init either.
    Adapter.AnswerAdapter = FALSE;
    EXPECT_EQ(InitMiniport(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Adapter.References, 1u);
    EXPECT_EQ(Port.References, 1u);
    EXPECT_TRUE(Adapter.MiniportCalls.empty());
    // Without an adapter the calls that would need one refuse or do nothing.
    EXPECT_EQ(Usb->SetOutputDelay(4), STATUS_INVALID_DEVICE_REQUEST);
    GUID mode;
    ULONG count = 1;
    PMINIPORTAUDIOSIGNALPROCESSING modes = NULL;
    ASSERT_EQ(Wave->QueryInterface(IID_IMiniportAudioSignalProcessing, (PVOID*)&modes), STATUS_SUCCESS);
    EXPECT_EQ(modes->GetModes(0, &mode, &count), STATUS_INVALID_DEVICE_REQUEST);
    // The queried reference has to go before ReleaseMiniport. Otherwise the object would outlive
    // that call and the last check would run before any destruction had happened.
    modes->Release();
    ReleaseMiniport();
    EXPECT_TRUE(Adapter.MiniportCalls.empty());   // destruction tells no adapter it never had
}

TEST_F(MiniportTest, NewStreamRefusesADataFormatThatIsNoAudioFormatAndAllocatesNothing) {
    ASSERT_EQ(InitMiniport(), STATUS_SUCCESS);
    // Taken after Init, so that what Init allocated is not counted as growth caused by the refused
    // streams.
    const auto before = sim::PoolAccounting::Instance().Take();
    for (BOOLEAN capture : {FALSE, TRUE}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        PMINIPORTWAVECYCLICSTREAM stream = reinterpret_cast<PMINIPORTWAVECYCLICSTREAM>(0x1);
        PDMACHANNEL dma = reinterpret_cast<PDMACHANNEL>(0x1);
        PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(0x1);
        // All bytes are zero, so neither the GUIDs nor FormatSize describe an audio format. The
        // three out pointers start as markers and have to come back as NULL.
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
        EXPECT_EQ(Wave->NewStream(&stream, NULL, NonPagedPoolNx, capture ? 3 : 0, capture,
                                  &format.DataFormat, &dma, &group),
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(dma, nullptr);
        EXPECT_EQ(group, nullptr);
        EXPECT_FALSE(Usb->IsAsioMode(capture));
    }
    EXPECT_TRUE(sim::PoolAccounting::Growth(before, sim::PoolAccounting::Instance().Take()).empty());
}

TEST_F(MiniportTest, TheAdapterCallsThatNeedNoStreamReachTheAdapter) {
    ASSERT_EQ(InitMiniport(), STATUS_SUCCESS);
    // Without a render stream every client signal goes to the adapter alone.
    Usb->SignalAsioEvent();
    Usb->SignalAsioEvent();
    EXPECT_EQ(Adapter.ClientSignals, 2u);
    EXPECT_EQ(Usb->SetOutputDelay(8), STATUS_SUCCESS);
    EXPECT_EQ(Adapter.OutputDelays, std::vector<ULONG>{8});

    // Calls for a direction without a stream change nothing; only a lost device is traced.
    sim::TraceSink::Instance().Clear();
    // The first byte is 1, which is neither 0x00 nor 0x80, the two silence values the stream tests
    // expect. Silence writing here without a stream would therefore show in region[0].
    UCHAR region[16] = {1, 2, 3};
    for (BOOLEAN capture : {FALSE, TRUE}) {
        Usb->ServiceStream(capture);
        Usb->ClearBuffer(capture);
        Usb->Silence(capture, region, sizeof(region));
        Usb->UpdatePosition(capture, 960, 10);
        Usb->AttachTimeSink(capture);
        Usb->ConsumeBuffer(capture, 960);
        Usb->RenderPositionHint(capture, 48, 0, 0);
    }
    Usb->NotifyRenderStart();
    EXPECT_EQ(region[0], 1);
    EXPECT_EQ(Adapter.Queries, 1u);   // Init's query only: no time sink was asked for
    Usb->ReportStreamError(FALSE, STATUS_NO_SUCH_DEVICE);
    // The number in the text is STATUS_NO_SUCH_DEVICE printed as hexadecimal.
    EXPECT_TRUE(sim::TraceSink::Instance().Contains("no render stream for status 0xc000000e"));
}

TEST_F(MiniportTest, UnregisterSubdeviceWithdrawsOnceAndThenDropsThePort) {
    struct Case {
        const char* Name;
        BOOLEAN Answer;
        NTSTATUS PortStatus;
        NTSTATUS Expected;
        ULONG PortReferencesAfter;   // 2: the miniport still holds it
    };
    const Case cases[] = {
        {"the port withdraws it", TRUE, STATUS_SUCCESS, STATUS_SUCCESS, 1},
        {"the port refuses", TRUE, STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY, 2},
        {"the port has no IUnregisterSubdevice", FALSE, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 2},
    };
    DEVICE_OBJECT device{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Port and adapter are local to the row, so calls and counts begin from nothing for each
        // answer the port can give.
        FakePort port;
        port.AnswerUnregister = c.Answer;
        port.UnregisterStatus = c.PortStatus;
        FakeAdapter adapter;
        PUNKNOWN unknown = NULL;
        ASSERT_EQ(CreateMiniportWaveCyclicUsbAudio(&unknown, CLSID_PortWaveCyclic, NULL, NonPagedPoolNx),
                  STATUS_SUCCESS);
        // The downcast relies on the factory handing out the IUnknown base of the
        // IMiniportWaveCyclic face. A query for IUnknown gives the IMiniportUsbAudio face instead,
        // and that pointer could not be cast this way.
        PMINIPORTWAVECYCLIC wave = static_cast<PMINIPORTWAVECYCLIC>(unknown);
        ASSERT_EQ(wave->Init(static_cast<IAdapterUsbAudio*>(&adapter), NULL, &port), STATUS_SUCCESS);
        PMINIPORTUSBAUDIO usb = NULL;
        ASSERT_EQ(wave->QueryInterface(IID_IMiniportUsbAudio, (PVOID*)&usb), STATUS_SUCCESS);

        EXPECT_EQ(usb->UnregisterSubdevice(&device), c.Expected);
        // After Init the count is 2. A withdrawal the port accepts brings it to 1 at once, while a
        // refusal or a missing interface keeps the reference, so that the miniport can still reach
        // the port.
        EXPECT_EQ(port.References, c.PortReferencesAfter);
        if (c.Answer) {
            ASSERT_EQ(port.Unregistered.size(), 1u);
            EXPECT_EQ(port.Unregistered[0].Device, &device);
            // Pointer equality needs the same base subobject on both sides, hence the cast by way
            // of PPORTWAVECYCLIC.
            EXPECT_EQ(port.Unregistered[0].Unknown, static_cast<PUNKNOWN>(static_cast<PPORTWAVECYCLIC>(&port)));
        }
        if (NT_SUCCESS(c.Expected)) {
            // Withdrawn already: nothing left to withdraw, and the port is not touched again.
            EXPECT_EQ(usb->UnregisterSubdevice(&device), STATUS_INVALID_DEVICE_REQUEST);
            EXPECT_EQ(port.Unregistered.size(), 1u);
        }
        usb->Release();
        wave->Release();
        // Holds for all three rows: a port already dropped by the withdrawal must not be released
        // a second time on destruction.
        EXPECT_EQ(port.References, 1u);
        EXPECT_EQ(adapter.References, 1u);
    }
}

TEST_F(MiniportTest, PowerChangeNotifyKeepsOnlyRealChanges) {
    ASSERT_EQ(InitMiniport(), STATUS_SUCCESS);
    PPOWERNOTIFY power = NULL;
    ASSERT_EQ(Wave->QueryInterface(IID_IPowerNotify, (PVOID*)&power), STATUS_SUCCESS);
    struct Case {
        const char* Name;
        // A plain ULONG, because two rows need values outside D0 to D3, which are 1 to 4 in
        // DEVICE_POWER_STATE.
        ULONG State;
        const char* Trace;   // NULL: nothing happens
    };
    // The rows run in order on one miniport, each from the state the row before left. The text "D0
    // -> D3" in the fourth row thus also proves that the refused values 0 and 5 were not stored.
    const Case cases[] = {
        {"D0 after Init changes nothing", PowerDeviceD0, NULL},
        {"state 0 is no state", 0, "unknown device state 0"},
        {"state 5 is no state", 5, "unknown device state 5"},
        {"to D3", PowerDeviceD3, "device state D0 -> D3"},
        {"D3 again", PowerDeviceD3, NULL},
        {"back to D0", PowerDeviceD0, "device state D3 -> D0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        sim::TraceSink::Instance().Clear();
        POWER_STATE state;
        state.DeviceState = static_cast<DEVICE_POWER_STATE>(c.State);
        power->PowerChangeNotify(state);
        if (c.Trace == NULL) {
            // Both kinds of message contain "device state", so its absence rules out a refusal as
            // well as a change.
            EXPECT_FALSE(sim::TraceSink::Instance().Contains("device state"));
        } else {
            EXPECT_TRUE(sim::TraceSink::Instance().Contains(c.Trace));
        }
    }
    power->Release();
}

}  // namespace
}  // namespace wavetest
