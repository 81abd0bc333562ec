/* qor_audit_write turns one fixed-layout record into the daemon's JSON entry and sends it as a
 * single insert datagram; the other exported functions are fixed-result stubs. Nothing here
 * outlives a call: the socket, the JSON tree and its text are released before returning. */
#define _GNU_SOURCE
#include "qoraudit.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

enum {
  kMaxFrame = 16384,                   /* largest datagram the daemon accepts */
  kHeaderSize = 5,                     /* type byte + big-endian payload length */
  kMaxPayload = kMaxFrame - kHeaderSize,
  kInsertType = 1,
  kMaxTextWidth = 2048,                /* widest text field of qor_audit_entry */
};

/* The daemon reads the whole address structure; the path is zero-filled to its end. */
_Static_assert(sizeof(struct sockaddr_un) == 110, "sockaddr_un is 110 bytes on Linux");
_Static_assert(sizeof(QOR_AUDIT_SOCKET_PATH) <= sizeof(((struct sockaddr_un*)0)->sun_path),
               "socket path fits sun_path");

/* Adds `text` as a string member, reading up to its first zero byte and never past `width`:
 * a field filled to its width has no terminator, and cJSON needs one, hence the copy. */
static int addText(cJSON* obj, const char* key, const char* text, size_t width) {
  char copy[kMaxTextWidth + 1];
  size_t n = strnlen(text, width < kMaxTextWidth ? width : kMaxTextWidth);
  memcpy(copy, text, n);
  copy[n] = '\0';
  return cJSON_AddStringToObject(obj, key, copy) != NULL;
}

#define ADD_TEXT(obj, entry, field) \
  addText((obj), #field, (entry)->field, sizeof((entry)->field))
#define ADD_NUMBER(obj, entry, field) \
  (cJSON_AddNumberToObject((obj), #field, (double)(entry)->field) != NULL)

/* Prints the entry as compact JSON with its keys in wire order. Returns a cJSON-allocated
 * text for cJSON_free, or NULL when memory ran out. */
static char* printEntry(const qor_audit_entry* entry) {
  cJSON* obj = cJSON_CreateObject();
  if (obj == NULL) return NULL;
  int ok = ADD_TEXT(obj, entry, subject) && ADD_TEXT(obj, entry, subject_attr) &&
           ADD_TEXT(obj, entry, object) && ADD_TEXT(obj, entry, object_attr) &&
           ADD_TEXT(obj, entry, detail) && ADD_NUMBER(obj, entry, result) &&
           ADD_NUMBER(obj, entry, level) && ADD_NUMBER(obj, entry, type) &&
           ADD_NUMBER(obj, entry, product) && ADD_NUMBER(obj, entry, mtype) &&
           ADD_NUMBER(obj, entry, stype) && ADD_TEXT(obj, entry, reservation);
  char* text = ok ? cJSON_PrintUnformatted(obj) : NULL;
  cJSON_Delete(obj);
  return text;
}

/* Builds the frame on the stack and sends it through `fd` to the daemon's path. */
static int32_t sendEntry(int fd, const qor_audit_entry* entry) {
  char* json = printEntry(entry);
  if (json == NULL) return ENOMEM;
  size_t len = strlen(json);
  if (len > kMaxPayload) {
    cJSON_free(json);
    return EMSGSIZE;
  }

  unsigned char frame[kMaxFrame];
  memset(frame, 0, sizeof frame);
  frame[0] = kInsertType;
  frame[1] = (unsigned char)(len >> 24);
  frame[2] = (unsigned char)(len >> 16);
  frame[3] = (unsigned char)(len >> 8);
  frame[4] = (unsigned char)len;
  memcpy(frame + kHeaderSize, json, len);
  cJSON_free(json);

  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, QOR_AUDIT_SOCKET_PATH, sizeof QOR_AUDIT_SOCKET_PATH);

  errno = 0;
  if (sendto(fd, frame, len + kHeaderSize, 0, (const struct sockaddr*)&addr, sizeof addr) < 0)
    return errno;
  return 0;
}

QOR_AUDIT_EXPORT int32_t qor_audit_write(void* handle, const qor_audit_entry* entry) {
  (void)handle;
  if (entry == NULL) return EINVAL;
  /* Close-on-exec: a caller that forks and execs must not hand our socket to the child. */
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return QOR_AUDIT_ENOSOCKET;
  int32_t result = sendEntry(fd, entry);
  close(fd);
  return result;
}

QOR_AUDIT_EXPORT int32_t qor_audit_open(void) { return 0; }
QOR_AUDIT_EXPORT int32_t qor_audit_close(void) { return 0; }
QOR_AUDIT_EXPORT int32_t qor_audit_sys_set(void) { return 1; }
QOR_AUDIT_EXPORT int32_t qor_audit_sys_get_all(void) { return 1; }
QOR_AUDIT_EXPORT int32_t qor_audit_sys_get(void) { return 1; }
QOR_AUDIT_EXPORT int32_t qor_audit_get_warn_info(void) { return 1; }
