/* The exported records as a C host sees them: compiling this file runs the public
   header's layout checks in C, and the table lets a test compare them with C++'s. */
#include <stddef.h>

#include "qvl/peloqvl.h"
#include "record_fields.h"

#define QVL_RECORD_FIELD(record, field, at) {#record "." #field, offsetof(record, field), at},
#define QVL_RECORD_SIZE(record, size) {#record, sizeof(record), size},
const QvlRecordField kQvlRecordFieldsInC[] = {QVL_RECORD_FIELDS};
const size_t kQvlRecordFieldsInCCount = sizeof(kQvlRecordFieldsInC) / sizeof(kQvlRecordFieldsInC[0]);
