// Device start of the adapter: tuning values and their device floors, DSD native mode support,
// the default sample rate from the endpoint store, OS profiles and pool failures.
#include "AdapterFixture.h"

namespace adaptertest {
namespace {

using sim::OsVersion;

class AdapterInitTest : public AdapterFixture {};

TEST_F(AdapterInitTest, TuningValuesAndDeviceFloors) {
    // The expected numbers show how the defaults depend on the device. A duplex device gets 1 ms
    // per render transfer where the output-only one gets 4, and full speed raises the transfers in
    // flight from 3 to 5. A param1 of 0 ends as 1, and a param2 of 9 is cut to 5.
    struct Case {
        const char* name;
        const char* device;
        std::vector<std::pair<std::wstring, uint32_t>> tuning;   // DWORD values; ~0u: "7" as a string
        ULONG renderMs, renderInFlight, captureMs, captureInFlight;
    };
    const Case cases[] = {
        {"duplex high speed, no tuning key", "uac2-dac", {}, 1, 3, 1, 8},
        {"output-only high speed", "uac2-dac-render", {}, 4, 3, 1, 8},
        {"duplex full speed", "uac1-fs", {}, 1, 5, 1, 8},
        {"param1 0 and param2 9", "uac2-dac", {{L"param1", 0}, {L"param2", 9}}, 1, 5, 1, 8},
        {"only param2", "uac2-dac", {{L"param2", 4}}, 1, 4, 1, 8},
        {"param3 2 and param4 0", "uac2-dac", {{L"param3", 2}, {L"param4", 0}}, 1, 3, 1, 8},
        {"output-only keeps param1 8 and param2 5", "uac2-dac-render",
         {{L"param1", 8}, {L"param2", 5}}, 8, 5, 1, 8},
        {"param1 as a string: render defaults", "uac2-dac",
         {{L"param1", ~0u}, {L"param2", 2}}, 1, 3, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before Plug, which writes the container id into the registry. The transfer
        // globals are deliberately not reset between cases: the second case expects 4 ms after the
        // first left 1, so a start that failed to set them would be noticed.
        sim::Registry::Instance().Reset();
        for (const auto& [name, value] : c.tuning) {
            if (value == ~0u) {
                WriteTuning(name, REG_SZ, Text(L"7"));
            } else {
                WriteTuning(name, REG_DWORD, Dword(value));
            }
        }
        Plug(c.device);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(RenderMsPerTransfer, c.renderMs);
        EXPECT_EQ(RenderTransfersInFlight, c.renderInFlight);
        EXPECT_EQ(CaptureMsPerTransfer, c.captureMs);
        EXPECT_EQ(CaptureTransfersInFlight, c.captureInFlight);
        Destroy();
    }
}

TEST_F(AdapterInitTest, ReadPerformanceParamsReportsWhatItChanged) {
    ULONG a = 0, b = 0;
    // A null output pointer gives -1. A default of 9 gives -2 in either position, and a is still 0
    // after all three refused calls.
    EXPECT_EQ(ReadPerformanceParams(FALSE, NULL, &b, 1, 3), -1);
    EXPECT_EQ(ReadPerformanceParams(FALSE, &a, &b, 9, 3), -2);
    EXPECT_EQ(ReadPerformanceParams(TRUE, &a, &b, 1, 9), -2);
    EXPECT_EQ(a, 0u);
    // Without a tuning key both defaults are stored and the result says so.
    EXPECT_EQ(ReadPerformanceParams(FALSE, &a, &b, 1, 3), PERFORMANCE_PARAMS_DEFAULTS);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 3u);
    WriteTuning(L"param1", REG_DWORD, Dword(0));
    WriteTuning(L"param2", REG_DWORD, Dword(9));
    // The result combines one flag for each parameter. The 0 in param1 is replaced by the default
    // of 1, while the 9 in param2 is clamped to 5 instead of falling back to its default of 3.
    EXPECT_EQ(ReadPerformanceParams(FALSE, &a, &b, 1, 3), PERFORMANCE_PARAM_A_DEFAULTED | PERFORMANCE_PARAM_B_CLAMPED);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 5u);
}

TEST_F(AdapterInitTest, DsdNativeModeSupport) {
    // A stored DWORD decides alone, with any non-zero value reported as 1. Only when the value is
    // absent or has another type does the answer depend on the probe.
    struct Case {
        const char* name;
        const char* device;
        int deviceValue;   // -1 absent, -2 a REG_SZ
        ULONG supported;
        bool probed;       // the device received the PCM request
    };
    const Case cases[] = {
        {"value 0 disables without probing", "uac2-dac", 0, 0, false},
        {"value 1 enables without probing", "uac2-dac", 1, 1, false},
        {"any non-zero value enables", "uac2-dac", 7, 1, false},
        {"absent: the probe succeeds", "uac2-dac", -1, 1, true},
        {"absent: another maker's device refuses the probe", "quirk-0644-8045", -1, 0, false},
        {"not a DWORD: probe", "uac2-dac", -2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Registry::Instance().Reset();
        Plug(c.device);
        // A deviceValue of -1 matches neither condition, which leaves the value absent. Both
        // writes stand between Plug, which sets the key's path, and Start, whose result depends on
        // the value.
        if (c.deviceValue == -2) WriteDeviceValue(L"DSDNativeModeSupported", REG_SZ, Text(L"1"));
        if (c.deviceValue >= 0) WriteDeviceValue(L"DSDNativeModeSupported", REG_DWORD, Dword((uint32_t)c.deviceValue));
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(Adapter->DsdSupported, c.supported);
        // An ASSERT, because the check below dereferences the optional.
        ASSERT_EQ(Model->VendorMode(1).has_value(), c.probed);
        if (c.probed) {
            EXPECT_EQ(*Model->VendorMode(1), 0);
        }

        // The DSD interface is handed out exactly when the device supports the mode.
        IAdapterDsdMode* dsd = reinterpret_cast<IAdapterDsdMode*>(0x1);
        // The pointer starts as a non-null dummy, so the null check in the refused case proves
        // that the query itself cleared it.
        NTSTATUS status = Interface->QueryInterface(IID_IAdapterDsdMode, (PVOID*)&dsd);
        if (c.supported) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(dsd->IsDsdNativeModeSupported(), 1u);
            // Gives back the reference of the query. Otherwise the release in Destroy would not be
            // the last one and the adapter would outlive its device.
            dsd->Release();
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(dsd, nullptr);
        }
        Destroy();
    }
}

TEST_F(AdapterInitTest, InterfaceQueries) {
    Plug("uac2-dac");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PVOID unknown = NULL;
    PVOID main = NULL;
    PVOID power = NULL;
    PVOID sink = NULL;
    ASSERT_EQ(Interface->QueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
    ASSERT_EQ(Interface->QueryInterface(IID_IAdapterUsbAudio, &main), STATUS_SUCCESS);
    // COM identity: the query for IUnknown has to yield the same pointer as the main interface
    // does here.
    EXPECT_EQ(unknown, main);
    ASSERT_EQ(Interface->QueryInterface(IID_IAdapterPowerManagement, &power), STATUS_SUCCESS);
    ASSERT_EQ(Interface->QueryInterface(IID_IStreamTimeSink, &sink), STATUS_SUCCESS);
    // No stream has been started at this point, and the sink answers false.
    EXPECT_FALSE(static_cast<IStreamTimeSink*>(sink)->OnStreamTime(10, 100));
    PVOID other = reinterpret_cast<PVOID>(0x1);
    EXPECT_EQ(Interface->QueryInterface(IID_IPortWaveCyclic, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    // Each successful query added a reference, so four releases leave only the fixture's own.
    // Every pointer is cast back to the interface it was queried as, since the interfaces of one
    // object can lie at different addresses.
    static_cast<PUNKNOWN>(unknown)->Release();
    static_cast<PUNKNOWN>(main)->Release();
    static_cast<IAdapterPowerManagement*>(power)->Release();
    static_cast<IStreamTimeSink*>(sink)->Release();
}

TEST_F(AdapterInitTest, DefaultSampleRate) {
    // The three rates differ so that the result tells its source: 44100 is the forced first-start
    // rate, 96000 comes from the render endpoint and 88200 from the capture endpoint. With both
    // endpoints present the render one wins.
    struct Case {
        const char* name;
        const char* device;
        bool initialized;          // "initialized" present before the start
        bool renderEndpoint;       // the store holds the device's render endpoint (96000)
        bool captureEndpoint;      // and its capture endpoint (88200)
        ULONG rate;
        bool initializedAfter;
    };
    const Case cases[] = {
        {"first start forces 44100 over the stored rate", "uac2-dac", false, true, true, 44100, true},
        {"later start: the render endpoint's rate", "uac2-dac", true, true, true, 96000, true},
        {"later start: the capture endpoint when there is no render one", "uac2-dac", true, false, true, 88200,
         true},
        {"later start without any endpoint: as a first start", "uac2-dac", true, false, false, 44100, true},
        {"render-only device: no default rate, no value written", "uac2-dac-render", false, true, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(c.device);
        // The data is 0, so it is the presence of the value and not its content that marks a later
        // start.
        if (c.initialized) WriteDeviceValue(L"initialized", REG_DWORD, Dword(0));
        if (c.renderEndpoint) {
            AddEndpoint(false, L"{11111111-0000-0000-0000-000000000001}", DeviceValue());
            // Render uses the first stored-format name and capture the second, so the cases also
            // show that a format is found under either name.
            WriteEndpointValue(false, L"{11111111-0000-0000-0000-000000000001}", StoredFormatValues[0], REG_BINARY,
                               StoredFormat(96000));
        }
        if (c.captureEndpoint) {
            AddEndpoint(true, L"{22222222-0000-0000-0000-000000000002}", DeviceValue());
            WriteEndpointValue(true, L"{22222222-0000-0000-0000-000000000002}", StoredFormatValues[1], REG_BINARY,
                               StoredFormat(88200));
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // Starts at 1 so that the expected 0 of the render-only device has to be written by the
        // call.
        ULONG rate = 1;
        EXPECT_EQ(Interface->GetDefaultSampleRate(&rate), STATUS_SUCCESS);
        EXPECT_EQ(rate, c.rate);
        sim::RegValue value;
        EXPECT_EQ(ReadDeviceValue(L"initialized", &value), c.initializedAfter);
        if (c.initializedAfter) {
            EXPECT_EQ(value.type, REG_DWORD);
            EXPECT_EQ(value.data, Dword(0));
        }
        EXPECT_EQ(Interface->GetDefaultSampleRate(NULL), STATUS_INVALID_PARAMETER);
        Destroy();
        // Removes the "initialized" value and the endpoints, which would otherwise turn the next
        // case into a later start or give it a rate from the wrong endpoint. The first case relies
        // on the reset in SetUp.
        sim::Registry::Instance().Reset();
    }
}

TEST_F(AdapterInitTest, StrayAndDamagedEndpointKeysAreSkipped) {
    Plug("uac2-dac");
    // Makes this a later start. A first start would force 44100 and the stored formats would not
    // show in the result.
    WriteDeviceValue(L"initialized", REG_DWORD, Dword(0));
    auto& reg = sim::Registry::Instance();
    // Before the device's own endpoint, in enumeration order: a key without "Properties", one
    // whose device value is binary, one without a dot after its brace, one of another device.
    ASSERT_EQ(reg.WriteValue(EndpointPath(false, L"{00000000-0000-0000-0000-00000000000a}"), L"x", REG_DWORD,
                             Dword(1)),
              sim::regstatus::Success);
    WriteEndpointValue(false, L"{00000000-0000-0000-0000-00000000000b}", ENDPOINT_DEVICE_VALUE, REG_BINARY,
                       Text(DeviceValue()));
    AddEndpoint(false, L"{00000000-0000-0000-0000-00000000000c}", L"{1}" + InstanceId);
    AddEndpoint(false, L"{00000000-0000-0000-0000-00000000000d}", L"{1}.USB\\VID_1209&PID_0000\\SN0001");
    // The device's endpoint: its instance id in upper case behind the prefix. Its first stored
    // formats are damaged (too short for the format, a string); the last one is good.
    std::wstring upper = DeviceValue();
    // Only the case differs from the real instance id, so the endpoint is found only if the
    // comparison ignores case.
    for (auto& ch : upper) ch = (wchar_t)towupper(ch);
    const std::wstring key = L"{00000000-0000-0000-0000-00000000000e}";
    AddEndpoint(false, key, upper);
    std::vector<uint8_t> shortFormat = StoredFormat(48000);
    // 20 bytes remain after the header. That covers the 18 bytes of a WAVEFORMATEX but not the 18
    // + 22 = 40 that its cbSize asks for.
    shortFormat.resize(StoredFormatHeaderBytes + 20);
    WriteEndpointValue(false, key, StoredFormatValues[0], REG_BINARY, shortFormat);
    WriteEndpointValue(false, key, StoredFormatValues[1], REG_SZ, Text(L"48000"));
    std::vector<uint8_t> claimsMore = StoredFormat(48000);
    // cbSize lies at offset 16 of the format. With 40 there the format would need 18 + 40 = 58
    // bytes, but only 40 are stored.
    claimsMore[StoredFormatHeaderBytes + 16] = 40;   // cbSize beyond the value's data
    WriteEndpointValue(false, key, StoredFormatValues[2], REG_BINARY, claimsMore);
    // StoredFormatValues[3] is left out, so a missing name must not end the search either. The
    // damaged formats hold 48000, so 176400 can only come from this one.
    WriteEndpointValue(false, key, StoredFormatValues[4], REG_BINARY, StoredFormat(176400));

    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Adapter->DefaultSampleRate, 176400u);
    EXPECT_TRUE(Adapter->EndpointKeysKnown);
    // Length counts bytes, not characters, and the string need not end in a terminator, so the
    // text is built from the pointer and a character count.
    EXPECT_EQ(std::wstring(Adapter->RenderEndpointKey.Buffer, Adapter->RenderEndpointKey.Length / sizeof(WCHAR)),
              key);
    // One endpoint is enough for EndpointKeysKnown; the side that was not found keeps an empty
    // key.
    EXPECT_EQ(Adapter->CaptureEndpointKey.Length, 0);
}

TEST_F(AdapterInitTest, ContainerIdRouteAndKeyNameRoute) {
    Plug("uac2-dac");
    // A second instance of the same hardware id without a container id comes first.
    WriteContainerId(HardwareId + L"\\AAA0000", L"{99999999-9999-9999-9999-999999999999}");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(Adapter->DeviceInstanceId.Buffer, Adapter->DeviceInstanceId.Length / sizeof(WCHAR)),
              InstanceId);
    Destroy();

    // Without a matching container id the instance comes from the device key's own name.
    Plug("uac2-dac");
    // Written after Plug, because RegisterNode has just stored the matching id in the same value.
    // The device node still reports kContainerId, so the two now disagree.
    ASSERT_EQ(sim::Registry::Instance().WriteValue(sim::io::EnumKeyPath(InstanceId), L"ContainerID", REG_SZ,
                                                  Text(L"{00000000-1111-2222-3333-444444444444}")),
              sim::regstatus::Success);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(Adapter->DeviceInstanceId.Buffer, Adapter->DeviceInstanceId.Length / sizeof(WCHAR)),
              InstanceId);
}

TEST_F(AdapterInitTest, OsProfiles) {
    {
        // The profile lasts until the end of the block and so covers the start as well as the
        // Destroy.
        sim::ScopedOsProfile vista(OsVersion::WinXP);
        Plug("uac2-dac");
        // The endpoint is there to be found, so the empty RenderEndpointKey below shows that a
        // start with PreVista set does not take its keys from the store.
        AddEndpoint(false, L"{11111111-0000-0000-0000-000000000001}", DeviceValue());
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_TRUE(Adapter->PreVista);
        EXPECT_EQ(Adapter->DefaultSampleRate, 0u);
        sim::RegValue value;
        EXPECT_FALSE(ReadDeviceValue(L"initialized", &value));
        EXPECT_EQ(Adapter->RenderEndpointKey.Length, 0);
        Destroy();
    }
    {
        sim::ScopedOsProfile vista(OsVersion::Vista);
        Plug("uac2-dac");
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_FALSE(Adapter->PreVista);
        // The earlier block left no "initialized" value behind, so this counts as a first start
        // and gets 44100.
        EXPECT_EQ(Adapter->DefaultSampleRate, 44100u);
        Destroy();
    }
}

TEST_F(AdapterInitTest, LookasideListsFollowTheAllocationSettings) {
    struct Case {
        OsVersion os;
        POOL_TYPE pool;
    };
    const Case cases[] = {{OsVersion::Win7, NonPagedPool}, {OsVersion::Win8, NonPagedPoolNx}};
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.os);
        sim::ScopedOsProfile profile(c.os);
        // Has to follow the profile, since the choice depends on the OS version, and precede
        // Start, which passes DriverPoolType to the factory. Win7 leads to NonPagedPool and Win8
        // to NonPagedPoolNx.
        SelectAllocationSettings();   // as StartDevice does
        Plug("uac2-dac");
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(Adapter->QueueEntryLookaside.L.Type, c.pool);
        EXPECT_EQ(Adapter->TransferContextLookaside.L.Type, c.pool);
        EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(AdapterPoolTag, c.pool), 1u);
        Destroy();
    }
    // The last profile has ended with the loop, so choosing again replaces the Win8 settings with
    // those of the restored profile.
    SelectAllocationSettings();
}

TEST_F(AdapterInitTest, DeviceDwordsCheckTypeAndSize) {
    Plug("uac2-dac");
    // A marker value. It is set again before the failing reads, and the check at the end shows
    // that none of the three stored anything.
    ULONG value = 0x55;
    EXPECT_EQ(ReadDeviceRegistryDword(Hc->Pdo(), L"initialized", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(WriteDeviceRegistryDword(Hc->Pdo(), L"initialized", 0), STATUS_SUCCESS);
    EXPECT_EQ(ReadDeviceRegistryDword(Hc->Pdo(), L"initialized", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
    value = 0x55;
    WriteDeviceValue(L"gDumpCapture", REG_BINARY, {1, 2});
    EXPECT_EQ(ReadDeviceRegistryDword(Hc->Pdo(), L"gDumpCapture", &value), STATUS_OBJECT_TYPE_MISMATCH);
    // Four bytes, the right size for a DWORD, but still REG_BINARY: the type has to match as well
    // as the size.
    WriteDeviceValue(L"gDumpCapture", REG_BINARY, {1, 0, 0, 0});
    EXPECT_EQ(ReadDeviceRegistryDword(Hc->Pdo(), L"gDumpCapture", &value), STATUS_OBJECT_TYPE_MISMATCH);
    WriteDeviceValue(L"gDumpCapture", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_NE(ReadDeviceRegistryDword(Hc->Pdo(), L"gDumpCapture", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x55u);
}

TEST_F(AdapterInitTest, PoolFailuresDuringStartLeakNothing) {
    // Each allocation of the start fails in turn. Some failures are absorbed (an unreadable
    // device value only means probing); the others fail the start. Either way the adapter's
    // release frees everything.
    Plug("uac2-dac");
    const uint64_t before = sim::PoolAccounting::Instance().TotalAllocations(EnginePoolTag);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // A clean start sets the number of passes. If it made 5 allocations, passes 1 to 5 would each
    // lose one, and pass 6 would find nothing left to fail, expect success and leave the loop.
    const uint64_t allocations = sim::PoolAccounting::Instance().TotalAllocations(EnginePoolTag) - before;
    Destroy();
    uint64_t failedStarts = 0;
    for (uint64_t nth = 1; nth <= allocations + 1; ++nth) {
        SCOPED_TRACE(nth);
        // A successful start writes "initialized", which would send the next pass down the path of
        // a later start. Each pass has to begin as the measured one did.
        sim::Registry::Instance().Reset();
        Plug("uac2-dac");
        const uint64_t usba = usbaudiotest::UsbaBlocks();
        const uint64_t pccr = PcCrBlocks();
        // Armed only after Plug and the two baselines, so the failure strikes the start and not
        // the attaching of the device.
        sim::PoolAccounting::Instance().FailAllocations(EnginePoolTag, nth);
        NTSTATUS status = Start();
        const bool injected = sim::PoolAccounting::Instance().InjectedFailures() != 0;
        sim::PoolAccounting::Instance().ClearFailures();
        // Released before the counts are compared, with the device still attached as it was when
        // the baselines were taken. This also works when the factory failed and Interface is null.
        ReleaseAdapter();
        EXPECT_EQ(usbaudiotest::UsbaBlocks(), usba);
        EXPECT_EQ(PcCrBlocks(), pccr);
        Destroy();
        if (!injected) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        if (!NT_SUCCESS(status)) ++failedStarts;
    }
    // Guards against a test that proves nothing: at least one failure must have stopped a start.
    EXPECT_GT(failedStarts, 0u);
}

TEST_F(AdapterInitTest, StoreRewriteKeepsEverythingButTheRate) {
    Plug("uac2-dac");
    const std::wstring key = L"{11111111-0000-0000-0000-000000000001}";
    AddEndpoint(false, key, DeviceValue());
    std::vector<uint8_t> before = StoredFormat(44100, 2, 32);   // nBlockAlign 8
    before.push_back(0x77);                                    // bytes after the format stay too
    WriteEndpointValue(false, key, StoredFormatValues[3], REG_BINARY, before);
    UNICODE_STRING name;
    std::wstring keyText = key;
    name.Buffer = keyText.data();
    // The length leaves out the terminator, so the callee has to go by Length. Buffer points into
    // keyText, which must stay alive and unchanged during the call.
    name.Length = name.MaximumLength = (USHORT)(keyText.size() * sizeof(WCHAR));
    ASSERT_EQ(WriteEndpointSampleRate(FALSE, &name, 96000), STATUS_SUCCESS);
    std::vector<uint8_t> after = ReadEndpointValue(false, key, StoredFormatValues[3]);
    ASSERT_EQ(after.size(), before.size());
    ULONG rate = 0, average = 0;
    // In a WAVEFORMATEX the sample rate is at offset 4 and the average bytes per second at offset
    // 8. The average follows the new rate with the old block size: 96000 * 8 = 768000.
    memcpy(&rate, after.data() + StoredFormatHeaderBytes + 4, 4);
    memcpy(&average, after.data() + StoredFormatHeaderBytes + 8, 4);
    EXPECT_EQ(rate, 96000u);
    EXPECT_EQ(average, 768000u);
    for (size_t i = 0; i < after.size(); ++i) {
        // Skips just the eight bytes of those two fields. The 0xA5 header, the rest of the format
        // and the trailing 0x77 all have to be unchanged.
        if (i >= StoredFormatHeaderBytes + 4 && i < StoredFormatHeaderBytes + 12) continue;
        EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
    // Only the values present are written.
    EXPECT_TRUE(ReadEndpointValue(false, key, StoredFormatValues[0]).empty());
}

TEST(EndpointStoreStrings, CompareDevnodeId) {
    struct Case {
        const wchar_t* value;
        bool equal;
    };
    // A value may carry a brace prefix, which counts only when a dot follows the closing brace, or
    // it may be the bare id. Case is ignored. A lone brace and an empty string must compare as
    // different without being read past their end.
    const Case cases[] = {
        {L"{1}.USB\\VID_1209&PID_7E51\\SN0001", true},
        {L"{1}.usb\\vid_1209&pid_7e51\\sn0001", true},
        {L"USB\\VID_1209&PID_7E51\\SN0001", true},
        {L"{1}USB\\VID_1209&PID_7E51\\SN0001", false},
        {L"{", false},
        {L"", false},
        {L"{1}.USB\\VID_1209&PID_7E51\\SN0002", false},
    };
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, L"usb\\vid_1209&pid_7e51\\sn0001");
    for (const Case& c : cases) {
        UNICODE_STRING value;
        RtlInitUnicodeString(&value, c.value);
        EXPECT_EQ(CompareDevnodeId(&reference, &value) == 0, c.equal) << "value " << (const void*)c.value;
    }
}

TEST(EndpointStoreStrings, PathsAndBuffers) {
    WCHAR buffer[8];
    UNICODE_STRING s;
    // 15 bytes do not hold a whole number of WCHARs, so the size is refused.
    EXPECT_EQ(InitEmptyUnicodeString(buffer, sizeof(buffer) - 1, &s), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(InitEmptyUnicodeString(NULL, sizeof(buffer), &s), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(InitEmptyUnicodeString(buffer, sizeof(buffer), &s), STATUS_SUCCESS);
    UNICODE_STRING a;
    RtlInitUnicodeString(&a, L"abc");
    // Nothing precedes the first part, so no backslash is added. A NULL part succeeds and changes
    // nothing, and the next part gets a separator: 3 + 1 + 3 = 7 characters, or 14 of the 16
    // bytes.
    EXPECT_EQ(AppendRegistryPath(&s, &a), STATUS_SUCCESS);
    EXPECT_EQ(AppendRegistryPath(&s, NULL), STATUS_SUCCESS);
    EXPECT_EQ(AppendRegistryPath(&s, &a), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(s.Buffer, s.Length / sizeof(WCHAR)), L"abc\\abc");
    // A third part would need 14 + 2 + 6 = 22 bytes. The append fails as a whole, and the check
    // below finds neither a stray backslash nor part of the text.
    EXPECT_EQ(AppendRegistryPath(&s, &a), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::wstring(s.Buffer, s.Length / sizeof(WCHAR)), L"abc\\abc");
    const WCHAR unterminated[3] = {L'a', L'b', L'c'};
    // None of the three characters is a terminator, so the string has no end within the given size
    // and is refused.
    EXPECT_FALSE(NT_SUCCESS(InitUnicodeStringFromBuffer(&s, unterminated, sizeof(unterminated))));
    const WCHAR terminated[3] = {L'a', L'\0', L'c'};
    ASSERT_EQ(InitUnicodeStringFromBuffer(&s, terminated, sizeof(terminated)), STATUS_SUCCESS);
    // The length stops at the first terminator, so it is one character and the c behind it is
    // ignored.
    EXPECT_EQ(s.Length, sizeof(WCHAR));
}

}  // namespace
}  // namespace adaptertest
