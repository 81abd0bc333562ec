#ifndef QOR_TESTS_CLIENT_CAPI_H
#define QOR_TESTS_CLIENT_CAPI_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends alice/"/etc/passwd"/"edited", result 1, level 4, type 2, product 9 from C code. */
int32_t WriteEntryFromC(void);

#ifdef __cplusplus
}
#endif
#endif
