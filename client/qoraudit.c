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
  kPrintSlack = 8, /* bytes the JSON printer may ask for beyond its text */
  kInsertType = 1,
  kMaxTextWidth = 2048,                /* widest text field of qor_audit_entry */
};

/* The daemon reads the whole address structure; the path is zero-filled to its end. */
_Static_assert(sizeof(struct sockaddr_un) == 110, "sockaddr_un is 110 bytes on Linux");
_Static_assert(sizeof(QOR_AUDIT_SOCKET_PATH) <= sizeof(((struct sockaddr_un*)0)->sun_path),
               "socket path fits sun_path");

/* Text fields as they go into the tree: the record's own bytes when the field has its zero
 * byte, else a terminated copy (a field filled to its width has none, and cJSON needs one).
 * The tree refers to these texts rather than copying them; they live as long as the call. */
typedef struct {
  char subject[sizeof(((qor_audit_entry*)0)->subject) + 1];
  char subject_attr[sizeof(((qor_audit_entry*)0)->subject_attr) + 1];
  char object[sizeof(((qor_audit_entry*)0)->object) + 1];
  char object_attr[sizeof(((qor_audit_entry*)0)->object_attr) + 1];
  char detail[sizeof(((qor_audit_entry*)0)->detail) + 1];
  char reservation[kMaxTextWidth + 1];
} textCopies;

static const char* terminated(const char* text, size_t width, char* copy) {
  size_t n = strnlen(text, width);
  if (n < width) return text;
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

/* Adds an item under a constant key; the item is released if it cannot be added. */
static int addItem(cJSON* obj, const char* key, cJSON* item) {
  if (item == NULL) return 0;
  if (cJSON_AddItemToObjectCS(obj, key, item)) return 1;
  cJSON_Delete(item);
  return 0;
}

#define ADD_TEXT(obj, entry, copies, field)                                             \
  addItem((obj), #field,                                                                \
          cJSON_CreateStringReference(terminated(                                       \
              (entry)->field,                                                           \
              sizeof((entry)->field) < kMaxTextWidth ? sizeof((entry)->field) : kMaxTextWidth, \
              (copies)->field)))
/* An integer goes in as its decimal text: cJSON would print a number item through the
 * floating-point printer and read it back to check it, several times the cost of the rest of
 * the entry; the text is the same. */
static cJSON* integerItem(int32_t value) {
  char text[12]; /* "-2147483648" and the zero byte */
  char* p = text + sizeof text;
  *--p = '\0';
  uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
  do {
    *--p = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return cJSON_CreateRaw(p);
}

#define ADD_NUMBER(obj, entry, field) addItem((obj), #field, integerItem((entry)->field))

/* Prints the entry as compact JSON, keys in wire order, into `out` (room for `room` bytes with
 * the printer's terminating zero). Returns the text's length, or -ENOMEM / -EMSGSIZE. */
static long printEntry(const qor_audit_entry* entry, char* out, int room) {
  textCopies copies;
  cJSON* obj = cJSON_CreateObject();
  if (obj == NULL) return -ENOMEM;
  int ok = ADD_TEXT(obj, entry, &copies, subject) && ADD_TEXT(obj, entry, &copies, subject_attr) &&
           ADD_TEXT(obj, entry, &copies, object) && ADD_TEXT(obj, entry, &copies, object_attr) &&
           ADD_TEXT(obj, entry, &copies, detail) && ADD_NUMBER(obj, entry, result) &&
           ADD_NUMBER(obj, entry, level) && ADD_NUMBER(obj, entry, type) &&
           ADD_NUMBER(obj, entry, product) && ADD_NUMBER(obj, entry, mtype) &&
           ADD_NUMBER(obj, entry, stype) && ADD_TEXT(obj, entry, &copies, reservation);
  /* Printing into a buffer of our own allocates nothing; it fails only when the text and its
   * terminator do not fit. */
  long len = -ENOMEM;
  if (ok) len = cJSON_PrintPreallocated(obj, out, room, 0) ? (long)strlen(out) : -EMSGSIZE;
  cJSON_Delete(obj);
  return len;
}

/* Builds the frame on the stack and sends it through `fd` to the daemon's path. */
static int32_t sendEntry(int fd, const qor_audit_entry* entry) {
  /* The printer asks for a few bytes beyond the text it writes (its terminating zero among
   * them), so the buffer has that slack past the largest frame; nothing past the frame is ever
   * sent, so only the header is written before the payload. */
  unsigned char frame[kMaxFrame + kPrintSlack];
  long len = printEntry(entry, (char*)frame + kHeaderSize, kMaxPayload + kPrintSlack);
  if (len < 0) return (int32_t)-len;
  if (len > kMaxPayload) return EMSGSIZE;
  frame[0] = kInsertType;
  frame[1] = (unsigned char)(len >> 24);
  frame[2] = (unsigned char)(len >> 16);
  frame[3] = (unsigned char)(len >> 8);
  frame[4] = (unsigned char)len;

  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, QOR_AUDIT_SOCKET_PATH, sizeof QOR_AUDIT_SOCKET_PATH);

  errno = 0;
  if (sendto(fd, frame, (size_t)len + kHeaderSize, 0, (const struct sockaddr*)&addr,
             sizeof addr) < 0)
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
