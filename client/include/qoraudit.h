#ifndef QORAUDIT_H
#define QORAUDIT_H
/*
 * libqoraudit: submit audit entries to qorauditd.
 *
 * Conventions
 * - Fill a qor_audit_entry and call qor_audit_write. Each call opens its own datagram
 *   socket, sends one insert frame to QOR_AUDIT_SOCKET_PATH and closes the socket again;
 *   the library keeps no state between calls, so any number of threads may call it at once.
 * - Writes are fire-and-forget: 0 means the datagram was handed to the daemon's socket, not
 *   that the entry was stored. No reply is read. The send blocks while the daemon's receive
 *   queue is full; there is no time-out.
 * - Text fields are read up to their first zero byte and never past their width, so a field
 *   filled to its full width is sent whole. Numbers are sent as they are; nothing is checked.
 * - The library allocates and frees everything within a call and never aborts the caller.
 */

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QOR_AUDIT_EXPORT __attribute__((visibility("default")))
#else
#define QOR_AUDIT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The daemon's socket; every write goes here. */
#define QOR_AUDIT_SOCKET_PATH "/tmp/qoraudit.sock"

/* qor_audit_write's result when no socket can be created (hexadecimal 20010). */
#define QOR_AUDIT_ENOSOCKET 131088

/*
 * One audit entry, laid out without gaps in native byte order. The widths of the text
 * fields match the daemon's columns.
 */
typedef struct qor_audit_entry {
  char subject[64];       /* who acted */
  char subject_attr[64];  /* attribute of the subject */
  char object[2048];      /* what was acted on */
  char object_attr[64];   /* attribute of the object */
  char detail[2048];      /* free description of the event */
  int32_t result;         /* 0 success, 1 failure */
  char time[20];          /* the caller's; never read: the daemon stamps the time of receipt */
  int32_t level;          /* syslog severity, 0 emergency .. 7 debug */
  int32_t type;           /* 1 administrator log, 2 user log, 3 system log */
  int32_t product;        /* codes of the caller's choosing, stored unchanged */
  int32_t mtype;
  int32_t stype;
  char reservation[2048]; /* reserved free text */
} qor_audit_entry;

#ifdef __cplusplus
#define QOR_AUDIT_LAYOUT_CHECK(cond, msg) static_assert(cond, msg)
#else
#define QOR_AUDIT_LAYOUT_CHECK(cond, msg) _Static_assert(cond, msg)
#endif
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, subject) == 0, "subject offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, subject_attr) == 64, "subject_attr offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, object) == 128, "object offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, object_attr) == 2176, "object_attr offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, detail) == 2240, "detail offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, result) == 4288, "result offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, time) == 4292, "time offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, level) == 4312, "level offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, type) == 4316, "type offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, product) == 4320, "product offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, mtype) == 4324, "mtype offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, stype) == 4328, "stype offset");
QOR_AUDIT_LAYOUT_CHECK(offsetof(qor_audit_entry, reservation) == 4332, "reservation offset");
QOR_AUDIT_LAYOUT_CHECK(sizeof(qor_audit_entry) == 4332 + 2048, "no trailing padding");
#undef QOR_AUDIT_LAYOUT_CHECK

/*
 * Sends *entry to the daemon as one insert datagram. `handle` is never read; pass anything.
 * Works whether or not qor_audit_open was called. Returns:
 *   0                    the datagram was handed to the daemon's socket;
 *   an errno value       the send failed: ENOENT when the socket file is missing,
 *                        ECONNREFUSED when nothing receives behind it, and so on;
 *   QOR_AUDIT_ENOSOCKET  no socket could be created (e.g. out of descriptors);
 *   EMSGSIZE             the entry's JSON text exceeds 16379 bytes; nothing was sent;
 *   ENOMEM               the JSON text could not be built; nothing was sent;
 *   EINVAL               entry is NULL; nothing was sent.
 * errno is left as the send left it.
 */
QOR_AUDIT_EXPORT int32_t qor_audit_write(void* handle, const qor_audit_entry* entry);

/* Kept for callers that open and close around their writes: do nothing, return 0. */
QOR_AUDIT_EXPORT int32_t qor_audit_open(void);
QOR_AUDIT_EXPORT int32_t qor_audit_close(void);

/* Reserved: do nothing and always return 1. */
QOR_AUDIT_EXPORT int32_t qor_audit_sys_set(void);
QOR_AUDIT_EXPORT int32_t qor_audit_sys_get_all(void);
QOR_AUDIT_EXPORT int32_t qor_audit_sys_get(void);
QOR_AUDIT_EXPORT int32_t qor_audit_get_warn_info(void);

#ifdef __cplusplus
}
#endif

#endif /* QORAUDIT_H */
