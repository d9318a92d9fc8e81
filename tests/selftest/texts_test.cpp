// The program's texts must reach the window system as code page 932 bytes.
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "texts.h"

namespace {

std::string Hex(const char* bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes); *p; ++p) {
        out.push_back(digits[*p >> 4]);
        out.push_back(digits[*p & 15]);
    }
    return out;
}

std::string Cp932ToUtf8(const char* cp932)
{
    iconv_t cd = iconv_open("UTF-8", "CP932");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string in(cp932);
    std::vector<char> out(in.size() * 4 + 4);
    char* src = in.data();
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    EXPECT_NE(rc, static_cast<size_t>(-1));
    return std::string(out.data(), out.size() - dstLeft);
}

TEST(RwcheckTexts, EveryTextConvertsBackToItsSource)
{
    ASSERT_GE(kRwTextCount, 30u);
    for (unsigned i = 0; i < kRwTextCount; ++i) {
        SCOPED_TRACE(kRwTexts[i].name);
        EXPECT_EQ(Cp932ToUtf8(kRwTexts[i].cp932), kRwTexts[i].utf8);
    }
}

TEST(RwcheckTexts, KnownCodePage932Bytes)
{
    struct Case {
        const char* text;
        const char* hex;
    };
    const Case cases[] = {
        // Half-width katakana are single bytes; the voiced marks are bytes of their own.
        {kTextCaption, "50432f5343c3bdc4ccdfdbb8ded7d1"},
        {kTextRun, "8ec08d73"},
        {kTextAbort, "92869266"},
        {kTextOk, "826e826a"},
        // Full-width letters, then an ASCII blank.
        {kTextDialogFont, "826c827220835383568362834e"},
        {kLogInsert, "4943834a815b836882f0917d93fc82b582c489ba82b382a281420d0a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(c.text), c.hex);
}

TEST(RwcheckTexts, LineBreaksAndLabelsAreWhereTheLogExpectsThem)
{
    // The label ends in a full-width colon (81 46) so a name follows it directly.
    const std::string fullWidthColon = "\x81\x46";
    for (const char* label : {kTextExecError, kLogInsertCheckFailed, kLogPowerOnFailed, kLogPowerOffFailed}) {
        const std::string s = label;
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s.substr(s.size() - 2), fullWidthColon);
    }
    // The run's labels sit on their own line after one blank.
    for (const char* label : {kLogInsertCheckFailed, kLogPowerOnFailed, kLogPowerOffFailed})
        EXPECT_NE(std::string(label).find("\r\n \x83\x47"), std::string::npos);
    EXPECT_EQ(std::string(kTextExecError).find("\r\n\r\n"), std::strlen(kTextExecError) - 18);
    // The closing lines begin with an empty line; every whole line ends with a break.
    for (const char* line : {kLogAborted, kLogFailed, kLogPassed}) {
        EXPECT_EQ(std::string(line).substr(0, 2), "\r\n");
        EXPECT_EQ(std::string(line).substr(std::strlen(line) - 2), "\r\n");
    }
}

}  // namespace
