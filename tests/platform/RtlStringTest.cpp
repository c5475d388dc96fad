/*
 * Checks how counted strings are initialised, compared and copied. Lengths are in bytes and leave
 * out the terminator, while MaximumLength is the size of the buffer, so the tests compare both
 * fields as well as the text.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <string>

namespace {

TEST(RtlStringTest, InitCountsBytesWithoutTheTerminator) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, L"Wave");
    EXPECT_EQ(s.Length, 4 * sizeof(WCHAR));
    EXPECT_EQ(s.MaximumLength, 5 * sizeof(WCHAR));
    // A null source is valid and gives an empty string without a buffer.
    RtlInitUnicodeString(&s, NULL);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Buffer, nullptr);
    UNICODE_STRING c = RTL_CONSTANT_STRING(L"Wave");
    EXPECT_EQ(c.Length, 4 * sizeof(WCHAR));
    ANSI_STRING a;
    RtlInitAnsiString(&a, "abc");
    EXPECT_EQ(a.Length, 3);
    EXPECT_EQ(a.MaximumLength, 4);
}

TEST(RtlStringTest, OverlongSourceIsCutToWhatACountFits) {
    // With a 4-byte WCHAR this text takes 80000 bytes, more than a 16-bit count can hold. The cut
    // must fall on a whole character and still leave room for the terminator.
    std::wstring longText(20000, L'x');
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, longText.c_str());
    EXPECT_EQ(s.Length % sizeof(WCHAR), 0u);
    EXPECT_LE((size_t)s.MaximumLength, 0xFFFFu);
    EXPECT_EQ(s.MaximumLength, s.Length + sizeof(WCHAR));
}

TEST(RtlStringTest, EqualAndCopy) {
    UNICODE_STRING a, b, c;
    RtlInitUnicodeString(&a, L"Speakers");
    RtlInitUnicodeString(&b, L"SPEAKERS");
    RtlInitUnicodeString(&c, L"Speaker");
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    // Ignoring case does not ignore length: the shorter string is only a prefix.
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &c, TRUE));

    WCHAR buffer[5];
    UNICODE_STRING d;
    d.Buffer = buffer;
    d.MaximumLength = sizeof(buffer);
    d.Length = 0;
    RtlCopyUnicodeString(&d, &a);   // cut to what fits: 5 characters, no room for a terminator
    EXPECT_EQ(d.Length, 5 * sizeof(WCHAR));
    EXPECT_EQ(std::wstring(d.Buffer, 5), L"Speak");
    // A null source empties the target.
    RtlCopyUnicodeString(&d, NULL);
    EXPECT_EQ(d.Length, 0);
}

}  // namespace
