// A read's values as the recording driver writes them, loaded back by the
// simulator's session loader: the same doubles bit for bit, in numbers a
// person can read when they are no longer than the bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "scenario.hpp"
#include "session_writer.hpp"

namespace {

uint64_t bitsOf(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double ofBits(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct Encoded {
    std::string text;            // the entry's "values..." key and value
    std::vector<double> loaded;  // what the session loader made of it
};

Encoded encodeAndLoad(const std::vector<double> &values)
{
    Encoded e;
    halvo_record::Entry entry(e.text);
    entry.values(values.data(), values.size());
    const std::string count = std::to_string(values.size());
    const std::string session =
        R"({"session": [{"call": "HalvoGetTaskData", "args": ["t", null, )" + count +
        ", 0, 1], \"status\": " + count + ", " + e.text + "}]}";
    e.loaded = halvo_sim::parseScenario(session, "session.json").session->at(0).values;
    return e;
}

std::vector<double> noisyReadings(std::size_t count)
{
    std::vector<double> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(0.012 + 0.0001 * std::sin(static_cast<double>(i) * 0.37));
    }
    return values;
}

struct Case {
    const char *name;  // cppcheck-suppress unusedStructMember ; the test's name
    std::vector<double> values;
    std::size_t kept;  // values the entry holds: the last one's repeats left out
    bool numbers;      // "values" rather than "valuesBase64"
};

const double kNaN = ofBits(0x7FF8000000012345);  // with a payload

const Case kCases[] = {
    {"ShortNumbersStayNumbers", {0.5, 1, 2.25, -3}, 4, true},
    {"NegativeZero", {-0.0}, 1, true},
    {"NegativeZeroIsNotAZerosRepeat", {1, -0.0, 0.0, 0.0}, 3, true},
    {"TheLastValuesRepeatsLeftOut", {0.0123, 0.0125, 0.0125, 0.0125}, 2, true},
    {"Subnormals",
     {std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
      ofBits(0x000FFFFFFFFFFFFF)},
     3,
     true},
    // Whose shortest texts are long: the bytes, with each padding there is.
    {"LongTextsOneValue", {0.1 + 0.2}, 1, false},
    {"LongTextsTwoValues", {0.1 + 0.2, -1.2345678901234567e-300}, 2, false},
    {"LongTextsThreeValues", {0.1 + 0.2, -1.2345678901234567e-300, 1.0 / 3}, 3, false},
    {"LongTextsFourValues",
     {0.1 + 0.2, -1.2345678901234567e-300, 1.0 / 3, ofBits(0x000FFFFFFFFFFFFF)},
     4,
     false},
    {"NoJsonNumber",
     {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), kNaN},
     3,
     false},
    {"AFiniteReadWithOneInfinity", {0.5, std::numeric_limits<double>::infinity(), 0.25}, 3, false},
    {"ADevicesReadings", noisyReadings(1000), 1000, false},
};

class ReadValues : public ::testing::TestWithParam<Case> {};

TEST_P(ReadValues, LoadBackBitForBitInTheShorterEncoding)
{
    const Case &c = GetParam();
    const Encoded e = encodeAndLoad(c.values);
    EXPECT_EQ(e.text.rfind(c.numbers ? "\"values\": [" : "\"valuesBase64\": \"", 0), 0u) << e.text;
    ASSERT_EQ(e.loaded.size(), c.kept) << e.text;
    for (std::size_t i = 0; i < c.kept; ++i) {
        EXPECT_EQ(bitsOf(e.loaded[i]), bitsOf(c.values[i])) << "value " << i << " of " << e.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Encoding, ReadValues, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return info.param.name; });

TEST(ReadValuesText, IsTheShorterOfTheTwo)
{
    // Little-endian bytes: 0.1 + 0.2 is 34 33 33 33 33 33 d3 3f.
    EXPECT_EQ(encodeAndLoad({0.1 + 0.2, 1.0 / 3}).text,
              "\"valuesBase64\": \"NDMzMzMz0z9VVVVVVVXVPw==\"");
    EXPECT_EQ(encodeAndLoad({1.0, 0.1 + 0.2}).text, "\"values\": [1,0.30000000000000004]");
    EXPECT_EQ(encodeAndLoad({0.0123, -0.0, 5}).text, "\"values\": [0.0123,-0.0,5]");
    // A long read of short values stays numbers however many it has.
    std::vector<double> halves;
    halves.reserve(1000);
    for (int i = 0; i < 1000; ++i) halves.push_back(i % 2 + 0.5);
    const std::string numbers = encodeAndLoad(halves).text;
    EXPECT_EQ(numbers.rfind("\"values\": [0.5,1.5,0.5,", 0), 0u) << numbers.substr(0, 80);
    // 1000 doubles are 8000 bytes, 10668 characters in base64.
    EXPECT_EQ(encodeAndLoad(noisyReadings(1000)).text.size(),
              std::strlen("\"valuesBase64\": \"\"") + 10668);
}

}  // namespace
