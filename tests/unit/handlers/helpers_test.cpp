/*
 * Pins the exact German display texts the helpers produce for sizes, months and times. Times go in
 * as UTC and are expected in Berlin local time, so the cases cover both summer and winter offsets.
 */
#include "handlers/render.h"

#include <gtest/gtest.h>

namespace orvex::handlers {
namespace {

constexpr const char* kNbsp = "\u00a0";

Time utc(std::string_view text) {
  auto t = ParseUTC(text);
  // An ASSERT cannot be used in a function that returns a value, so a bad text is recorded as a
  // failure and the test goes on with Time{}.
  EXPECT_TRUE(t) << text;
  return t.value_or(Time{});
}

TEST(FileSize, UnitBoundariesAndRounding) {
  struct Case {
    std::int64_t n;
    std::string want;
  };
  // KB values round to whole numbers: 1535/1024 is just under 1.5 and gives 1, 1536/1024 is 1.5
  // and gives 2. MB is the largest unit, so 5 GiB shows as 5120,0.
  const Case cases[] = {
      {0, std::string("0") + kNbsp + "Bytes"},
      {1023, std::string("1023") + kNbsp + "Bytes"},
      {1024, std::string("1") + kNbsp + "KB"},
      {1535, std::string("1") + kNbsp + "KB"},
      {1536, std::string("2") + kNbsp + "KB"},
      {1048575, std::string("1024") + kNbsp + "KB"},
      {1048576, std::string("1,0") + kNbsp + "MB"},
      {12897485, std::string("12,3") + kNbsp + "MB"},
      {5LL << 30, std::string("5120,0") + kNbsp + "MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileSize(c.n), c.want) << c.n;
}

TEST(MonthName, GermanNamesOnlyForOneToTwelve) {
  EXPECT_EQ(monthName(1), "Januar");
  EXPECT_EQ(monthName(3), "März");
  EXPECT_EQ(monthName(12), "Dezember");
  for (int bad : {0, 13, -1}) EXPECT_EQ(monthName(bad), "") << bad;
}

TEST(BerlinTime, SummerWinterAndAbsent) {
  EXPECT_EQ(berlinTime(utc("2026-07-01 10:00:00")), "01.07.2026 12:00 CEST");
  EXPECT_EQ(berlinTime(std::optional<Time>(utc("2026-12-01 10:00:00"))), "01.12.2026 11:00 CET");
  EXPECT_EQ(berlinTime(std::optional<Time>()), "");
}

TEST(BerlinInputVal, FormFieldValueInBerlin) {
  // Berlin is two hours ahead in July, so 22:30 UTC also moves the date on to the next day.
  EXPECT_EQ(berlinInputVal(utc("2026-07-01 22:30:00")), "2026-07-02T00:30");
  EXPECT_EQ(berlinInputVal(std::nullopt), "");
}

TEST(RfcTime, ParsesOrGivesTextBack) {
  EXPECT_EQ(rfcTime("2026-12-14T08:05:00Z"), "14.12.2026 09:05 CET");
  EXPECT_EQ(rfcTime("2026-07-01T12:00:00+02:00"), "01.07.2026 12:00 CEST");
  for (std::string_view text : {"", "gestern", "2026-13-01T00:00:00Z", "<b>"})
    EXPECT_EQ(rfcTime(text), text);
}

}  // namespace
}  // namespace orvex::handlers
