/*
 * Tests a printf-like formatter that takes its arguments as typed values, and the function that
 * reduces a format text to its conversion letters. Texts and arguments that do not match must
 * still give a defined result.
 */
#include "module/text_format.h"

#include <gtest/gtest.h>

#include <string>

namespace kovard {
namespace {

TEST(FormatKVBText, FillsConversionsFromTypedArguments) {
  const std::string path = "/data/model.kvb";
  // The results are computed while the table is built. A conversion without an argument prints
  // nothing, an unknown one is copied as it stands, and surplus arguments are ignored.
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {FormatKVBText("The file <%s> is write protected!", {path}),
       "The file </data/model.kvb> is write protected!"},
      {FormatKVBText("Insufficient free space on %s (%uK) possible !", {"/", uint64_t{1234567}}),
       "Insufficient free space on / (1234567K) possible !"},
      // A negative number through %u is the unsigned 32-bit value of its bits.
      {FormatKVBText("run %lu", {int32_t{-1}}), "run 4294967295"},
      {FormatKVBText("%d|%i|%x|%X|%c", {-5, 7, 255u, 255u, 65}), "-5|7|ff|FF|A"},
      {FormatKVBText("[%5s][%-4d][%03u]", {"ab", 7, 5u}), "[   ab][7   ][005]"},
      {FormatKVBText("100%% of %s", {"x"}), "100% of x"},
      // Mismatched texts cannot read past the arguments.
      {FormatKVBText("%s and %s and %u", {"one"}), "one and  and "},
      {FormatKVBText("%u", {"text"}), "text"},
      {FormatKVBText("%s", {uint32_t{42}}), "42"},
      {FormatKVBText("%q %n %", {"x"}), "%q %n %"},
      {FormatKVBText("no conversions", {"ignored"}), "no conversions"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatKVBText, ConversionSignature) {
  // One letter for each conversion that takes an argument, in order. Flags, width and length are
  // dropped, so %-5lu counts as u, while %% and the unknown %q add nothing.
  EXPECT_EQ(ConversionSignature("Insufficient free space on %s (%uK) possible !"), "su");
  EXPECT_EQ(ConversionSignature("100%% %-5lu %q"), "u");
  EXPECT_EQ(ConversionSignature("none"), "");
}

}  // namespace
}  // namespace kovard
