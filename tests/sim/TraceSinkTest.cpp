/*
 * Checks that the trace sink stores a line as source, colon and text without its newline, and that
 * Clear empties it.
 */
#include <gtest/gtest.h>

#include "sim/kernel/Trace.h"

TEST(TraceSink, KeepsLinesWithoutTrailingNewline) {
    auto& sink = sim::TraceSink::Instance();
    sink.Clear();
    sink.Write("UsbAudio", "DriverEntry\n");
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_EQ(sink.Lines()[0], "UsbAudio: DriverEntry");
    EXPECT_TRUE(sink.Contains("DriverEntry"));
    sink.Clear();
    EXPECT_TRUE(sink.Lines().empty());
}
