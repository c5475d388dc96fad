// The private-property fuzz target's seeds, replayed through its body in the gcc builds (the
// fuzz tree needs clang): every seed runs to the end without a finding, and the shutdown finds
// nothing of the driver's pool left after the device is unplugged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "AsioPrivateFuzz.h"

namespace {

TEST(AsioPrivateReplayTest, EverySeedRunsWithoutAFinding)
{
    AsioPrivateFuzzInitialize();
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TESSIVO_ASIO_PRIVATE_CORPUS)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(AsioPrivateFuzzOneInput(bytes.data(), bytes.size()), 0);
        ++seeds;
    }
    EXPECT_GT(seeds, 0u);
    AsioPrivateFuzzShutdown();
}

}  // namespace
