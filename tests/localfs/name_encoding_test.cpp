#include "localfs/name_encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace sw::localfs {
namespace {

struct Case {
    std::string part;
    std::string name;
};

TEST(EncodeName, Table) {
    const std::vector<Case> cases = {
        {"", "%00"},
        {"plain.txt", "plain.txt"},
        {"Фото 2024.jpg", "Фото 2024.jpg"},
        {"a:b", "a%3Ab"},
        {"50%", "50%25"},
        {"%tmp-0123456789ab", "%25tmp-0123456789ab"},
        {"%00", "%2500"},
        {"dot.", "dot%2E"},
        {"a ", "a%20"},
        {" a", " a"},
        {"a. ", "a.%20"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..%2E"},
        {".hidden", ".hidden"},
        {"tab\there", "tab%09here"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"del\x7f", "del%7F"},
        {"\\*?\"<>|", "%5C%2A%3F%22%3C%3E%7C"},
        {"Ж.", "Ж%2E"},
        // Device names, whatever follows the first dot and in any case.
        {"CON", "%43ON"},
        {"con.txt", "%63on.txt"},
        {"con.d.txt", "%63on.d.txt"},
        {"Aux", "%41ux"},
        {"nul", "%6Eul"},
        {"PRN.txt", "%50RN.txt"},
        {"LPT1", "%4CPT1"},
        {"lpt9.log", "%6Cpt9.log"},
        {"COM1", "%43OM1"},
        {"COM0", "COM0"},
        {"LPT0", "LPT0"},
        {"COM10", "COM10"},
        {"console", "console"},
        {"conx.txt", "conx.txt"},
        // The dot escaped at the end hides the device name from the cut at the first dot.
        {"aux.", "aux%2E"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeName(c.part), c.name) << "part: " << c.part;
        EXPECT_EQ(DecodeName(c.name), c.part) << "name: " << c.name;
    }
}

TEST(DecodeName, ToleratesNamesItWouldNotWrite) {
    // Lower-case digits, "%" at the end, one digit only, no hexadecimal digits, a literal "%"
    // before an escape.
    const std::vector<Case> cases = {
        {"a:b", "a%3ab"}, {"50%", "50%"}, {"%4", "%4"},       {"a%2", "a%2"},
        {"%zz", "%zz"},   {"%A", "%%41"}, {"x%g1y", "x%g1y"}, {"без процентов", "без процентов"},
        {"", "%00"},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeName(c.name), c.part) << "name: " << c.name;
}

// Every byte string without "/" survives the trip, encodes to a name without "/" that never
// looks like a temporary file, and distinct parts get distinct names.
TEST(EncodeName, RoundTripsRandomBytes) {
    std::mt19937 rng(20241215);
    std::uniform_int_distribution<int> len(0, 12), byte(0, 255), small(0, 7);
    const std::string alphabet = std::string(".% :\0nulcom1", 12);
    for (int i = 0; i < 20000; i++) {
        std::string part;
        int n = len(rng);
        for (int j = 0; j < n; j++) {
            char c = i % 2 ? char(byte(rng)) : alphabet[size_t(small(rng)) % alphabet.size()];
            if (c == '/') c = '.';
            part.push_back(c);
        }
        if (part == std::string(1, '\0')) continue;  // the one part that shares "%00" with ""
        std::string name = EncodeName(part);
        ASSERT_EQ(DecodeName(name), part) << "name: " << name;
        ASSERT_EQ(name.find('/'), std::string::npos);
        ASSERT_FALSE(name.starts_with("%tmp-"));
        ASSERT_FALSE(name.empty());
        ASSERT_NE(name, ".");
        ASSERT_NE(name, "..");
        ASSERT_NE(name.back(), ' ');
        ASSERT_NE(name.back(), '.');
    }
}

TEST(EncodeName, LoneZeroByteSharesTheEmptyPartsName) {
    // Known limit of the layout; the store refuses such keys (see the store's tests).
    EXPECT_EQ(EncodeName(std::string(1, '\0')), EncodeName(""));
}

}  // namespace
}  // namespace sw::localfs
