/*
 * Checks the arithmetic that places isochronous packets on the bus, without a bus or a device.
 * Plan takes a request, the pipe's schedule, the current time in microframes and a frame counter,
 * and returns where the transfer starts, which packets are already late and when it is due. Plan
 * does not carry the schedule forward itself: the caller stores the returned Next, and the next
 * ASAP request continues from there. Positions are microframe counts, eight to a frame, while the
 * frame numbers a driver sees are 32 bits wide and wrap.
 */
#include <gtest/gtest.h>

#include "sim/usb/IsoScheduler.h"

namespace sim::usb {
namespace {

TEST(IsoSchedulerTest, PacketSpacingFollowsTheIntervalExponentOnHighSpeedOnly) {
    struct Case { bool hs; uint8_t interval; uint32_t spacing; };
    // On high speed the spacing is 2^(interval-1) microframes: interval 4 gives 8. Interval 0
    // counts as 1, and 20 is held at 16, giving 2^15 = 32768. Full speed stays at one packet per
    // frame, 8 microframes, whatever the interval.
    const Case cases[] = {{true, 1, 1}, {true, 2, 2}, {true, 3, 4}, {true, 4, 8}, {true, 5, 16},
                          {false, 1, 8}, {false, 2, 8}, {false, 4, 8}, {false, 0, 8}, {true, 0, 1}, {true, 20, 32768}};
    for (const Case& c : cases)
        EXPECT_EQ(IsoScheduler::PacketSpacing(c.hs, c.interval), c.spacing) << c.hs << " " << int(c.interval);
}

TEST(IsoSchedulerTest, PacketCountsTheStackAccepts) {
    struct Case { const char* name; bool hs; uint8_t interval; uint32_t packets; bool ok; };
    // High speed needs whole frames: interval 3 means a packet every 4 microframes, two per frame,
    // so 2 packets pass and 3 do not. From interval 4 up any count within the limit fits. The
    // limits are 255 packets on full speed and 1024 on high speed; 1032 is a multiple of 8 and
    // fails on the limit alone.
    const Case cases[] = {
        {"fs none", false, 1, 0, false},        {"fs one", false, 1, 1, true},
        {"fs 255", false, 1, 255, true},        {"fs 256", false, 1, 256, false},
        {"hs 8 of 8", true, 1, 8, true},        {"hs 4 of 8", true, 1, 4, false},
        {"hs 12 of 8", true, 1, 12, false},     {"hs 2 of 4", true, 3, 2, true},
        {"hs 3 of 4", true, 3, 3, false},       {"hs 4 per 2", true, 2, 4, true},
        {"hs 1 per frame", true, 4, 1, true},   {"hs slower than a frame", true, 6, 3, true},
        {"hs 1024", true, 1, 1024, true},       {"hs 1032", true, 1, 1032, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsoScheduler::PacketCountValid(c.hs, c.interval, c.packets), c.ok) << c.name;
}

struct Fixture {
    // Frame 0 has number 0xFFFFFFF0, so the visible number wraps to 0 at frame 16, within reach of
    // short tests.
    FrameCounter counter{0, 0xFFFFFFF0u};
    IsoPipeSchedule pipe;

    IsoPlan Asap(uint64_t now, uint32_t packets, bool hs = false, uint8_t interval = 1) {
        IsoRequest r;
        r.Asap = true;
        r.Packets = packets;
        r.HighSpeed = hs;
        r.Interval = interval;
        IsoPlan p = IsoScheduler::Plan(r, pipe, now, counter);
        // A refused plan must not move the schedule, or the next ASAP request would continue from
        // a transfer that was never queued.
        if (p.Status == IsoPlanStatus::Ok) pipe = IsoPipeSchedule{true, p.Next};
        return p;
    }
    // Leaves `pipe` as it was, so several explicit starts can be tried against the same schedule.
    IsoPlan At(uint64_t now, uint32_t frame, uint32_t packets, bool hs = false) {
        IsoRequest r;
        r.Asap = false;
        r.StartFrame = frame;
        r.Packets = packets;
        r.HighSpeed = hs;
        return IsoScheduler::Plan(r, pipe, now, counter);
    }
};

TEST(IsoSchedulerTest, AsapStartsAtTheNextFrameAndContinuesBackToBack) {
    Fixture f;
    // Microframe 83 lies in frame 10, which spans 80 to 87, so the next whole frame starts at 88.
    // Four full-speed packets take 32 microframes, making Due and Next 120, which is frame 15.
    const uint64_t now = 8 * 10 + 3;  // frame 10, microframe 3
    IsoPlan a = f.Asap(now, 4);
    EXPECT_EQ(a.First, 88u);
    EXPECT_EQ(a.StartFrame, 0xFFFFFFF0u + 11);
    EXPECT_EQ(a.LatePackets, 0u);
    EXPECT_EQ(a.Due, 88u + 4 * 8) << "done once its fourth frame has passed";
    IsoPlan b = f.Asap(now + 1, 4);
    EXPECT_EQ(b.First, a.Next);
    EXPECT_EQ(b.StartFrame, 0xFFFFFFF0u + 15);

    // Nothing queued any more: restart at the next frame, not where the old schedule ended.
    f.pipe.Continues = false;
    IsoPlan c = f.Asap(8 * 100, 2);
    EXPECT_EQ(c.First, 8u * 101);
}

TEST(IsoSchedulerTest, ContinuationInThePastMarksLatePackets) {
    Fixture f;
    f.Asap(0, 4);                 // frames 1..4
    // Time 50 is inside frame 6. The packets fall at 40, 48, 56 and 64, and the first two have
    // begun by then. Next becomes 72, so the request at 320 finds its three packets, at 72, 80 and
    // 88, all gone.
    IsoPlan late = f.Asap(8 * 6 + 2, 4);  // continues at frame 5 while frame 6 runs
    EXPECT_EQ(late.First, 40u);
    EXPECT_EQ(late.LatePackets, 2u) << "frames 5 and 6 are gone";
    IsoPlan gone = f.Asap(8 * 40, 3);
    EXPECT_EQ(gone.LatePackets, 3u);
    EXPECT_LT(gone.Due, 8u * 40 + 1) << "a transfer with nothing left to send is already due";
}

TEST(IsoSchedulerTest, ExplicitStartFramesAcrossTheWrap) {
    Fixture f;
    const uint64_t now = 8 * 12 + 5;  // frame number 0xFFFFFFFC
    const uint32_t current = f.counter.FrameNumber(now);
    ASSERT_EQ(current, 0xFFFFFFFCu);
    struct Case { const char* name; uint32_t frame; IsoPlanStatus status; uint32_t late; };
    // The distance to the current frame has to be taken modulo 2^32: frame 3 is 7 ahead of
    // 0xFFFFFFFC, not far behind it. Up to 1024 ahead is accepted, and the current frame is
    // accepted with its first packet already late.
    const Case cases[] = {
        {"next frame", current + 1, IsoPlanStatus::Ok, 0},
        {"across the wrap", 3, IsoPlanStatus::Ok, 0},
        {"current frame is too late for its packet", current, IsoPlanStatus::Ok, 1},
        {"one frame in the past", current - 1, IsoPlanStatus::BadStartFrame, 0},
        {"far in the past", current - 5000, IsoPlanStatus::BadStartFrame, 0},
        {"1024 ahead", current + 1024, IsoPlanStatus::Ok, 0},
        {"1025 ahead", current + 1025, IsoPlanStatus::BadStartFrame, 0},
    };
    for (const Case& c : cases) {
        IsoPlan p = f.At(now, c.frame, 2);
        EXPECT_EQ(p.Status, c.status) << c.name;
        if (p.Status != IsoPlanStatus::Ok) continue;
        EXPECT_EQ(p.StartFrame, c.frame) << c.name;
        EXPECT_EQ(p.LatePackets, c.late) << c.name;
    }
}

TEST(IsoSchedulerTest, HighSpeedMicroframesAndIntervals) {
    Fixture f;
    const uint64_t now = 8 * 3 + 2;
    IsoPlan p = f.Asap(now, 8, true, 1);
    EXPECT_EQ(p.First, 32u);
    EXPECT_EQ(p.Spacing, 1u);
    EXPECT_EQ(p.Due, 40u);
    // Continues at 40, where `p` ended, with packets at 40, 42, 44 and 46. On high speed a
    // transfer is due one microframe after its last packet, 47, while Next keeps the spacing and
    // is 48.
    IsoPlan q = f.Asap(now, 4, true, 2);
    EXPECT_EQ(q.First, 40u);
    EXPECT_EQ(q.PacketMicroframe(3), 46u);
    EXPECT_EQ(q.Due, 47u);
    EXPECT_EQ(q.Next, 48u);

    // Explicit start in the current frame: the microframes that have begun are late.
    IsoPlan now3 = f.At(now, f.counter.FrameNumber(now), 8, true);
    EXPECT_EQ(now3.LatePackets, 3u) << "microframes 0, 1 and 2 of the frame";
    // Six packets at interval 1 do not fill a whole frame of eight.
    EXPECT_EQ(f.Asap(now, 6, true, 1).Status, IsoPlanStatus::BadPacketCount);
}

TEST(IsoSchedulerTest, OutLengthsComeFromTheOffsets) {
    // A packet runs to the next offset and the last one to the end of the buffer: 100-0, 100-100,
    // 250-100, 300-250. Equal offsets make an empty packet rather than an error.
    auto l = IsoScheduler::OutPacketLengths({0, 100, 100, 250}, 300);
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, (std::vector<uint32_t>{100, 0, 150, 50}));
    EXPECT_FALSE(IsoScheduler::OutPacketLengths({0, 200, 100}, 300)) << "offsets going back";
    EXPECT_FALSE(IsoScheduler::OutPacketLengths({0, 400}, 300)) << "offset past the buffer";
    EXPECT_TRUE(IsoScheduler::OutPacketLengths({}, 0));
}

}  // namespace
}  // namespace sim::usb
