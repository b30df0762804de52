// The codes a results database stores for the kind of values a channel holds (its
// data type, in the channel record and in every sample table's record) and for the
// kind of analysis a task ran (the analysis record). Every layer, the programs and
// the Python package spell them with these names.
#pragma once

#include <cstdint>
#include "kovard/export.h"

KOVARD_API_BEGIN
namespace kovard {

// Data types of channel records and their sample tables. 3 is not a data type.
enum eKVBDataType : int32_t {
  kKVBTypeFree = 0,     // "free": entries of the table's own size, no value type
  kKVBTypeReal = 1,     // "real": one double
  kKVBTypeComplex = 2,  // "cplx": two doubles (real, imaginary)
  kKVBTypeArray = 4,    // "array": a description tells the element layout
  kKVBTypeEnum = 5,     // "enum": an int32 index into the description's meanings
  kKVBTypeInteger = 6,  // "integ": one int32
  kKVBTypeChar = 7,     // "char": one byte
  kKVBTypeRecord = 8,   // "record": a description tells the fields
};

// True for the codes above.
constexpr bool IsKVBDataType(int32_t type) {
  return type >= kKVBTypeFree && type <= kKVBTypeRecord && type != 3;
}

// True for the data types whose channel carries a description (array shape,
// enumeration meanings, record fields).
constexpr bool HasKVBDescription(int32_t type) {
  return type == kKVBTypeArray || type == kKVBTypeEnum || type == kKVBTypeRecord;
}

// True for the data types whose values are blocks laid out by a description.
constexpr bool IsKVBStructType(int32_t type) {
  return type == kKVBTypeArray || type == kKVBTypeRecord;
}

// Analysis types of analysis records; each has the name its channel table carries.
enum eKVBAnalysisType : int32_t {
  kKVBAnalysisTransient = 1,  // "TR"
  kKVBAnalysisDC = 2,         // "DC"
  kKVBAnalysisAC = 3,         // "AC"
};

}  // namespace kovard
KOVARD_API_END
