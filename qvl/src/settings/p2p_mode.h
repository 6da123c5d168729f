// The P2P-mode word of the engine settings: the feature bits the engine tests, by name.
// The service parameters set the word as a whole; bits not listed here are carried and
// reported only.
#pragma once

#include <cstdint>

namespace qvl {

// Name, bit number, and whether the default word sets it.
#define QVL_P2P_MODE_BITS(X)                                                                           \
  X(kP2PModeRedirectList, 2, true)                 /* a parent's redirect list feeds the candidates */ \
  X(kP2PModeHalfCooling, 3, true)                  /* the server-connected cooling time is halved */   \
  X(kP2PModePushPeerModulus, 4, true)              /* the parent monitor applies the push modulus */   \
  X(kP2PModeMediaCrc, 6, false)                    /* media records carry and check a CRC-32 */        \
  X(kP2PModeRefuseBelowFirst, 7, false)            /* requests below the first held unit refused */    \
  X(kP2PModeXmlSysParams, 8, true)                 /* the system parameters are downloaded */          \
  X(kP2PModeSelectFromServer, 9, false)            /* start-up selects from the server's sequence */   \
  X(kP2PModeServerCandidateReplacement, 15, false) /* start-up replaces server candidates */           \
  X(kP2PModeCasterBropt, 16, true)                 /* a caster adds bropt 0x2000 */                    \
  X(kP2PModeSubStreamCap, 20, true)                /* the caster caps sub-streams by bitrate */        \
  X(kP2PModeIspLookup, 21, true)                   /* the ISP index is looked up before measuring */   \
  X(kP2PModeIspBonus, 22, false)                   /* candidates of the own ISP rank higher */         \
  X(kP2PModeNoCandidates, 25, true)                /* viewer attribute 0x2000 suppresses candidates */

enum P2PModeFlag : uint32_t {
#define QVL_P2P_MODE_FLAG(name, bit, by_default) name = uint32_t{1} << (bit),
  QVL_P2P_MODE_BITS(QVL_P2P_MODE_FLAG)
#undef QVL_P2P_MODE_FLAG
};

inline constexpr uint32_t kDefaultP2PMode = 0x03B1011F;

inline constexpr int kP2PModeFlagCount = 0
#define QVL_P2P_MODE_COUNT(name, bit, by_default) +1
    QVL_P2P_MODE_BITS(QVL_P2P_MODE_COUNT)
#undef QVL_P2P_MODE_COUNT
    ;
static_assert(kP2PModeFlagCount == 13);

// The default word agrees with the table on every bit the engine tests.
inline constexpr uint32_t kP2PModeTested = 0
#define QVL_P2P_MODE_TESTED(name, bit, by_default) | name
    QVL_P2P_MODE_BITS(QVL_P2P_MODE_TESTED)
#undef QVL_P2P_MODE_TESTED
    ;
inline constexpr uint32_t kP2PModeTestedDefaults = 0
#define QVL_P2P_MODE_DEFAULT(name, bit, by_default) | ((by_default) ? uint32_t{name} : 0u)
    QVL_P2P_MODE_BITS(QVL_P2P_MODE_DEFAULT)
#undef QVL_P2P_MODE_DEFAULT
    ;
static_assert((kDefaultP2PMode & kP2PModeTested) == kP2PModeTestedDefaults);

}  // namespace qvl
