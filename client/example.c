/*
 * Writes one audit entry to the daemon, prints why a write fails, and exits 1 on any error.
 */
#include <qoraudit.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  qor_audit_entry e = {.subject = "alice", .object = "/etc/hosts", .detail = "edited by hand",
                       .result = 0, .level = 6 /* informational */, .type = 2 /* user log */};
  /* The handle is never read, so NULL is fine. */
  int32_t rc = qor_audit_write(NULL, &e);
  if (rc != 0)
    fprintf(stderr, "qor_audit_write: %s\n", rc == QOR_AUDIT_ENOSOCKET ? "no socket" : strerror(rc));
  return rc != 0;
}
