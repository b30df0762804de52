// Channel description queries.
#include "auto_fixture.h"

namespace kovard::autotest {
namespace {

// Checks the queries that describe one channel: its data type, number of children, array
// dimensions, names and enumeration texts. A query finds the task, then the analysis, then the
// channel, and an index path may lead further down to a field, row or cell; the error text tells
// which step failed. The tables run against the fixture file and differ mainly in how the index is
// passed. Queries ending in Exp deal with the parameters of a task and take neither selector nor
// path.
constexpr const char* kNoTask = "Could not find Task Name!";
constexpr const char* kNoAnalysis = "Could not find Analysis Type!";
constexpr const char* kNoChannel = "Could not find Channel Name!";
constexpr const char* kUnsupported = "Unsupported data format!";
constexpr const char* kReadError = "Error while reading KVB!";

VARIANT I(int32_t v) { return VARIANT(v); }
// Each number is one step down from the channel: for "nest", Path({1, 2}) is cell 2 of row 1. The
// result is an array of VARIANTs, whereas IntArr builds an array with an integer element type;
// both forms have to be accepted as a path.
VARIANT Path(std::vector<int32_t> p) {
  std::vector<VARIANT> items;
  for (int32_t v : p) items.emplace_back(v);
  return Arr(items);
}

// The type is that of the element where the path ends: "rec" is 8, its fields 0, 1 and 2 are 1, 2
// and 6; "nest" and its rows are 4, its cells 1. A path that leaves a record or array is a read
// error, but a plain real channel ignores its path, so Path({3}) on "r" still gives 1.
TEST_F(AutoFixtureTest, DataTypes) {
  // Stands for the omitted selector and the omitted index; the selector comes third and the index
  // fourth in these rows.
  const VARIANT o = Omit();
  // A scalar index counts as an empty path, so I(2) on "rec" gives 8 and not the 6 of field 2. A
  // VT_I2 of -1 is widened to 32 bits and read as unsigned, 4294967295, far beyond the three
  // fields. GetDataTypeExp answers 1 for a name it does not check, while GetChannelTypeExp does
  // look up the name, matching case, and gives -1 with no error text if it is missing; a client
  // must test the value, not just the text.
  Run({
      {"real, whatever the index", kDispGetDataType, {S("single"), S("r"), o, Path({3})}, "1", ""},
      {"complex", kDispGetDataType, {S("single"), S("c"), o, o}, "2", ""},
      {"integer", kDispGetDataType, {S("single"), S("i"), o, o}, "6", ""},
      {"character", kDispGetDataType, {S("single"), S("ch"), o, o}, "7", ""},
      {"enumeration", kDispGetDataType, {S("single"), S("e"), o, o}, "5", ""},
      {"free", kDispGetDataType, {S("single"), S("free"), o, o}, "0", ""},
      {"record, no index: the record", kDispGetDataType, {S("single"), S("rec"), o, o}, "8", ""},
      {"record field 0", kDispGetDataType, {S("single"), S("rec"), o, Path({0})}, "1", ""},
      {"record field 1", kDispGetDataType, {S("single"), S("rec"), o, Path({1})}, "2", ""},
      {"record field 2 (VT_I4 array)",
       kDispGetDataType,
       {S("single"), S("rec"), o, IntArr(VT_I4, {2})},
       "6",
       ""},
      {"index of strings: the channel's type",
       kDispGetDataType,
       {S("single"), S("rec"), o, Arr({S("1")})},
       "8",
       ""},
      {"index scalar: empty path", kDispGetDataType, {S("single"), S("rec"), o, I(2)}, "8", ""},
      {"field out of range",
       kDispGetDataType,
       {S("single"), S("rec"), o, Path({3})},
       "-1",
       kReadError},
      {"-1 as VT_I2 is 4294967295",
       kDispGetDataType,
       {S("single"), S("rec"), o, IntArr(VT_I2, {-1})},
       "-1",
       kReadError},
      {"nested array row", kDispGetDataType, {S("single"), S("nest"), o, Path({1})}, "4", ""},
      {"nested array cell", kDispGetDataType, {S("single"), S("nest"), o, Path({1, 2})}, "1", ""},
      {"path deeper than the channel",
       kDispGetDataType,
       {S("single"), S("nest"), o, Path({1, 2, 0})},
       "-1",
       kReadError},
      {"enumeration field", kDispGetDataType, {S("single"), S("erec"), o, Path({0})}, "5", ""},
      {"channel missing", kDispGetDataType, {S("single"), S("R"), o, o}, "-1", kNoChannel},
      {"analysis missing", kDispGetDataType, {S("single"), S("r"), I(2), o}, "-1", kNoAnalysis},
      {"no run", kDispGetDataType, {S("noruns"), S("x"), o, o}, "-1", kNoAnalysis},
      {"task missing", kDispGetDataType, {S("none"), S("r"), o, o}, "-1", kNoTask},
      {"parameter: always real", kDispGetDataTypeExp, {S("multi"), S("anything")}, "1", ""},
      {"parameter, no table", kDispGetDataTypeExp, {S("single"), S("R1")}, "-1", kReadError},
      {"parameter, no task", kDispGetDataTypeExp, {S("x"), S("R1")}, "-1", kNoTask},
      {"parameter type", kDispGetChannelTypeExp, {S("multi"), S("C1")}, "4", ""},
      {"parameter type, missing name", kDispGetChannelTypeExp, {S("multi"), S("c1")}, "-1", ""},
      {"parameter type, no table",
       kDispGetChannelTypeExp,
       {S("single"), S("R1")},
       "-1",
       kReadError},
  });
}

// "nest" has 2 rows of 3 cells, so the count is 2 without a path, 3 for Path({0}) and 0 for a
// cell. That 0 is a success, unlike the -1 with kUnsupported for a plain channel. GetArrayDim
// gives the whole shape [2, 3] at once and an empty list, without an error, for channels that are
// no arrays.
TEST_F(AutoFixtureTest, DimensionsAndNames) {
  const VARIANT o = Omit();
  // GetChannelName takes the path before the analysis selector, the reverse of GetChannelDim.
  // Swapping them raises no error: I(1) is a scalar and so an empty path, the array is no integer
  // and so selects the last analysis, and the answer is 'state' instead of 'cx'. An index of
  // strings is refused here, although GetDataType accepts it and answers for the whole channel.
  Run({
      {"fields of a record", kDispGetChannelDim, {S("single"), S("rec"), o, o}, "3", ""},
      {"rows of a matrix", kDispGetChannelDim, {S("single"), S("nest"), o, o}, "2", ""},
      {"cells of a row", kDispGetChannelDim, {S("single"), S("nest"), o, Path({0})}, "3", ""},
      {"children of a cell",
       kDispGetChannelDim,
       {S("single"), S("nest"), o, Path({0, 1})},
       "0",
       ""},
      {"plain channel", kDispGetChannelDim, {S("single"), S("r"), o, o}, "-1", kUnsupported},
      {"index of strings",
       kDispGetChannelDim,
       {S("single"), S("rec"), o, Arr({S("a")})},
       "-1",
       kUnsupported},
      {"index out of range",
       kDispGetChannelDim,
       {S("single"), S("rec"), o, Path({9})},
       "-1",
       kReadError},
      {"array dimensions", kDispGetArrayDim, {S("single"), S("nest"), o}, "[2, 3]", ""},
      {"record: none", kDispGetArrayDim, {S("single"), S("rec"), o}, "[]", ""},
      {"enumeration: none", kDispGetArrayDim, {S("single"), S("e"), o}, "[]", ""},
      {"real: none", kDispGetArrayDim, {S("single"), S("r"), o}, "[]", ""},
      {"free: none", kDispGetArrayDim, {S("single"), S("free"), o}, "[]", ""},
      {"dimensions, channel missing",
       kDispGetArrayDim,
       {S("single"), S("x"), o},
       "empty",
       kNoChannel},
      {"field name", kDispGetChannelName, {S("single"), S("rec"), Path({1}), o}, "'cx'", ""},
      {"row name", kDispGetChannelName, {S("single"), S("nest"), Path({1}), o}, "'row1'", ""},
      {"cell name", kDispGetChannelName, {S("single"), S("nest"), Path({1, 2}), o}, "'cell12'", ""},
      {"arguments swapped: last analysis, empty path",
       kDispGetChannelName,
       {S("single"), S("rec"), I(1), Path({1})},
       "'state'",
       ""},
      {"name of a plain channel",
       kDispGetChannelName,
       {S("single"), S("r"), o, o},
       "''",
       kUnsupported},
      {"name, index of strings",
       kDispGetChannelName,
       {S("single"), S("rec"), Arr({S("a")}), o},
       "''",
       kUnsupported},
      {"name, no task", kDispGetChannelName, {S("Single"), S("rec"), o, o}, "''", kNoTask},
  });
}

// The value to look up comes third, before the selector and the path.
TEST_F(AutoFixtureTest, EnumerationTexts) {
  const VARIANT o = Omit();
  // If a value is listed twice, the later meaning wins: 2 gives 'high' in "e", and 1 gives 'uno'
  // in field 0 of "erec". A field without meanings is reported like an unknown value, while a
  // channel that is no enumeration gives kUnsupported.
  Run({
      {"value 1", kDispGetEnumString, {S("single"), S("e"), I(1), o, o}, "'on'", ""},
      {"repeated value: the later meaning",
       kDispGetEnumString,
       {S("single"), S("e"), I(2), o, o},
       "'high'",
       ""},
      {"unknown value",
       kDispGetEnumString,
       {S("single"), S("e"), I(7), o, o},
       "''",
       "Could not find enum value!"},
      {"field of a record",
       kDispGetEnumString,
       {S("single"), S("erec"), I(0), o, Path({0})},
       "'zero'",
       ""},
      {"field, repeated value",
       kDispGetEnumString,
       {S("single"), S("erec"), I(1), o, Path({0})},
       "'uno'",
       ""},
      {"field without meanings",
       kDispGetEnumString,
       {S("single"), S("erec"), I(1), o, Path({1})},
       "''",
       "Could not find enum value!"},
      {"field, index of strings",
       kDispGetEnumString,
       {S("single"), S("erec"), I(1), o, Arr({S("0")})},
       "''",
       kUnsupported},
      {"plain channel", kDispGetEnumString, {S("single"), S("r"), I(1), o, o}, "''", kUnsupported},
      {"channel missing", kDispGetEnumString, {S("single"), S("ee"), I(1), o, o}, "''", kNoChannel},
      {"analysis missing",
       kDispGetEnumString,
       {S("single"), S("e"), I(1), I(3), o},
       "''",
       kNoAnalysis},
  });
}

}  // namespace
}  // namespace kovard::autotest
