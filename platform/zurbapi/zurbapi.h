#pragma once
/*
 * The PKI client library libzurbapi.so, as signhalvchain calls it. Every
 * function is exported with the symbol version "ZURBAPI_VERSION_2.5.2".
 *
 * Each function returns 0 on success and any other value on failure. The
 * arguments marked "reserved" are passed as 0 by the caller.
 *
 * The library built from this folder is a stand-in for tests: its behaviour is
 * scripted through the file named by ZURBAPI_CONTROL and every call is
 * appended to the file named by ZURBAPI_RECORD (see zurbapi_control.h).
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A context: set by ZURBCreateContext, released by ZURBFreeContext. */
typedef uint64_t ZurbContext;

/* A name handed out by the library (CA, server) and handed back unchanged. */
typedef uintptr_t ZurbName;

/* Zero-terminated UTF-16LE text. */
typedef uint16_t ZurbUnicode;

/* A tagged block of bytes passed to the issue call. */
typedef struct ZurbDescriptor {
  uint32_t value;
  uint32_t length;
  const uint8_t* data;
} ZurbDescriptor;

int32_t ZURBCreateContext(ZurbContext* context);

int32_t ZURBSetTreeName(ZurbContext context, const ZurbUnicode* tree_name);

int32_t ZURBConnectToIPAddress(ZurbContext context, uint32_t flags, uint16_t port, const char* address,
                               uint32_t reserved1, void* reserved2);

int32_t ZURBDSLogin(ZurbContext context, const ZurbUnicode* dn, const char* password);

int32_t ZURBFindOrganizationalCA(ZurbContext context, ZurbName* ca_name);

int32_t ZURBGetHostServerDN(ZurbContext context, ZurbName ca_name, ZurbName* server_name);

/* The server's current time in seconds on its UTC scale. */
int32_t ZURBGetServerUTCTime(ZurbContext context, ZurbName server_name, uint32_t* utc_time);

/* With kind 2: info_first (not read by the caller), the earliest validity
 * start, the latest validity end and the CA state (1 = operational). */
int32_t ZURBGetServerInfo(ZurbContext context, ZurbName server_name, uint32_t kind, uint32_t flags,
                          uint32_t* info_first, uint32_t* validity_start, uint32_t* validity_end, uint32_t* ca_state,
                          void* reserved1, void* reserved2, void* reserved3, void* reserved4);

/* Issues a certificate for the request; the context holds it afterwards. */
int32_t ZURBGenerateCertificateFromCSR(ZurbContext context, ZurbName server_name, const uint8_t* csr,
                                       uint32_t csr_length, uint32_t subject_flags, uint32_t key_type,
                                       uint32_t key_flags, uint32_t validity_start, uint32_t validity_end,
                                       const ZurbDescriptor* first, const ZurbDescriptor* second, void* reserved1,
                                       void* reserved2, void* reserved3, void* reserved4, void* reserved5);

/* The certificate issued last; the bytes stay valid until the process ends. */
int32_t ZURBCertInfo(ZurbContext context, uint32_t* length, uint8_t** bytes);

/* The CA's certificate in the given format; the bytes stay valid until the
 * process ends. */
int32_t ZURBGetCACertificates(ZurbContext context, ZurbName ca_name, uint32_t format, uint32_t flags, void* reserved1,
                              uint32_t* length, uint8_t** bytes, void* reserved2, void* reserved3, void* reserved4,
                              void* reserved5);

int32_t ZURBDSLogout(ZurbContext context);

int32_t ZURBFreeContext(ZurbContext context);

#ifdef __cplusplus
}
#endif
