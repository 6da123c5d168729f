// The records that cross the engine's interface: a C host and the C++ engine lay them out
// alike, at the offsets of the records' packed form.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>

#include "helpers/record_fields.h"
#include "qvl/peloqvl.h"

namespace {

TEST(RecordLayout, CAndCxxPlaceEveryFieldAtItsOffset) {
#define QVL_RECORD_FIELD(record, field, at) {#record "." #field, offsetof(record, field), at},
#define QVL_RECORD_SIZE(record, size) {#record, sizeof(record), size},
  const QvlRecordField in_cxx[] = {QVL_RECORD_FIELDS};
#undef QVL_RECORD_FIELD
#undef QVL_RECORD_SIZE
  ASSERT_EQ(kQvlRecordFieldsInCCount, std::size(in_cxx));
  for (size_t i = 0; i < std::size(in_cxx); ++i) {
    const QvlRecordField& c = kQvlRecordFieldsInC[i];
    EXPECT_STREQ(c.name, in_cxx[i].name);
    EXPECT_EQ(c.offset, c.expected) << c.name << " in C";
    EXPECT_EQ(in_cxx[i].offset, in_cxx[i].expected) << in_cxx[i].name << " in C++";
  }
}

}  // namespace
