/* The fields of the records that cross the engine's interface, with the offset each must
   have: QVL_RECORD_FIELD(record, field, offset) and QVL_RECORD_SIZE(record, size), for a C
   and a C++ translation unit to lay out the same list. */
#define QVL_RECORD_FIELDS                            \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, sequence, 0)   \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, number, 8)     \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, attributes, 16) \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, time1, 20)     \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, time2, 28)     \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, width, 36)     \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, height, 38)    \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, extra1, 40)    \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, extra2, 42)    \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, length, 44)    \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, data, 48)      \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, crc, 56)       \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA_EX, type, 60)      \
  QVL_RECORD_SIZE(QVL_MEDIA_DATA_EX, 64)             \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, number, 0)        \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, attributes, 4)    \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, time1, 8)         \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, time2, 16)        \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, width, 24)        \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, height, 26)       \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, extra1, 28)       \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, extra2, 30)       \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, length, 32)       \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, data, 36)         \
  QVL_RECORD_FIELD(QVL_MEDIA_DATA, type, 44)         \
  QVL_RECORD_SIZE(QVL_MEDIA_DATA, 48)                \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, dataSize, 4)    \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, data, 8)        \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, pwd, 24)        \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, playlist, 36)   \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, uniqid, 40)     \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, svctype, 168)   \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, reservedText1, 184) \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, reservedText2, 200) \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, reservedText3, 216) \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, bropt, 232)     \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, cat, 240)       \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, maxVw, 242)     \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, maxWarning, 244) \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, title, 245)     \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, desc, 437)      \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, profileID, 941) \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, device, 945)    \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, resH, 947)      \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, resV, 949)      \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, qV, 951)        \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, fps, 953)       \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, sound, 955)     \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, freq, 956)      \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, qA, 957)        \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, mediaTypeCount, 959) \
  QVL_RECORD_FIELD(QVL_CHANNEL_INFO, mediaTypes, 963) \
  QVL_RECORD_SIZE(QVL_CHANNEL_INFO, 971)             \
  QVL_RECORD_FIELD(QVL_AUTH_DATA, dataSize, 4)       \
  QVL_RECORD_FIELD(QVL_AUTH_DATA, data, 8)           \
  QVL_RECORD_FIELD(QVL_AUTH_DATA, id, 24)            \
  QVL_RECORD_SIZE(QVL_AUTH_DATA, 36)

/* One field as a translation unit laid it out. */
typedef struct QvlRecordField {
  /* The entry stores only the pointer, so the text must outlive it, as a string literal does. */
  const char* name;
  /* Computed by the compiler of the unit that expands the list, so the C and C++ values for one
     entry can differ when packing or a field's type does. This header includes nothing, so size_t
     must be declared before it is included. */
  size_t offset;   /* the record's size for a size entry */
  /* The number written in the list, the same for both languages. It pins the packing too: in
     QVL_MEDIA_DATA, data takes bytes 36 to 43 and type follows at 44, while aligning an eight-byte
     field to eight would move data to 40 and type to 48. The 971 bytes of QVL_CHANNEL_INFO are
     odd, and a size is a multiple of its record's alignment, so that record must have alignment 1. */
  size_t expected;
} QvlRecordField;

#if defined(__cplusplus)
extern "C" {
#endif
/* The list as the C compiler laid it out, and its length. */
extern const QvlRecordField kQvlRecordFieldsInC[];
/* The array above is declared without a bound, so sizeof cannot give its length here and the count
   has to come from the unit that defines it. A loop over the entries must stop below this count.
   Both languages expand the list in the same order, so entry i names the same field in each. C
   linkage lets a C++ unit link to the names as C defines them. */
extern const size_t kQvlRecordFieldsInCCount;
#if defined(__cplusplus)
}
#endif
