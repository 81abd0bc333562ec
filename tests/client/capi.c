/* Uses the public header from C11, the way client programs do: the layout checks in the header
 * run here under a C compiler, and an entry is filled with designated initialisers. */
#include "capi.h"

#include <qoraudit.h>

int32_t WriteEntryFromC(void) {
  qor_audit_entry entry = {
      .subject = "alice",
      .object = "/etc/passwd",
      .detail = "edited",
      .result = 1,
      .time = "2026-12-15 05:00:00",
      .level = 4,
      .type = 2,
      .product = 9,
  };
  return qor_audit_write(NULL, &entry);
}
