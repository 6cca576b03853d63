#pragma once
// Entry points of the request-builder library: logging installation, the
// version text, RSA key generation and a flat interface over one
// process-wide qelCertReqPKCS10::Pkcs10 (each flat function forwards to the
// builder operation of the same meaning and returns its result code).
//
// The process-wide builder has no lock: the host serialises every call of
// the flat interface and of the logging functions.
#include <openssl/types.h>

#include "QELCertificateRequest/Pkcs10.h"
#include "QELCertificateRequest/QELCertificateRequestExport.h"
#include "QELLogging/QEL_LogInterface.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

extern "C" {
// Installs the host's table and the root name "QELCertificateRequest",
// replaces the library's global logger and the builder's logger, and writes
// the version text at debug level. Always 1.
QEL_CERTREQ_EXPORT int QELCertificateRequest_InitializeLogging(const QEL_LogInterface* table);
// Releases the library's global logger. Always 1.
QEL_CERTREQ_EXPORT int QELCertificateRequest_UnInitializeLogging();
// Appends the five-line version text; 1 when `text` is then not empty.
QEL_CERTREQ_EXPORT int QELCertificateRequest_GetVersionString(qelstd::QELBasicString<wchar_t>& text);
// A new RSA-2048 key pair in *key (null first); false when a step fails.
QEL_CERTREQ_EXPORT bool GetEVP_PKEY(EVP_PKEY** key);
}

// Flat interface over the process-wide builder.
QEL_CERTREQ_EXPORT void ClearPkcs10();
QEL_CERTREQ_EXPORT int AddSubjectAttributePkcs10(const char* object, const char* value, int type);
QEL_CERTREQ_EXPORT int RemoveSubjectAttributePkcs10(const char* object);
QEL_CERTREQ_EXPORT int AddSubjectAlternativeNamePkcs10(int type, const char* value, bool critical);
QEL_CERTREQ_EXPORT int AddSubjectAlternativeName_DirectoryNamePkcs10(const char* object, const char* value, int type,
                                                                     bool critical);
QEL_CERTREQ_EXPORT int AddSubjectAlternativeName_OtherNamePkcs10(const char* typeId, const char* value, int type,
                                                                 bool critical);
QEL_CERTREQ_EXPORT void ClearBasicConstraintsPkcs10();
QEL_CERTREQ_EXPORT int SetBasicConstraintsPkcs10(bool cA, int pathLength, bool critical);
QEL_CERTREQ_EXPORT int SetKeyUsagePkcs10(int value, bool critical);
QEL_CERTREQ_EXPORT int SetKeyUsageAllPkcs10(int mask, bool critical);
QEL_CERTREQ_EXPORT unsigned int GetKeyUsagePkcs10();
QEL_CERTREQ_EXPORT void SetKeyUsageCriticalPkcs10(bool critical);
QEL_CERTREQ_EXPORT void ClearKeyUsagePkcs10();
QEL_CERTREQ_EXPORT int AddExtendedKeyUsagePkcs10(const char* object, bool critical);
QEL_CERTREQ_EXPORT int AddAttribute(const char* object, const qelstd::QELArray<unsigned char>& der);
QEL_CERTREQ_EXPORT int AddQELDocumentHash(const qelstd::QELBasicString<char>& hashAlg,
                                          const qelstd::QELArray<unsigned char>& hash,
                                          const qelstd::QELBasicString<char>& docInfo);
QEL_CERTREQ_EXPORT int SetOnBeforeReguestSignCallback(qelCertReqPKCS10::OnBeforeReguestSignCallback callback,
                                                      void* userData);
// Builds with the process-wide builder and then empties its content,
// whatever the result.
QEL_CERTREQ_EXPORT int CreatePkcs10(EVP_PKEY* key, const char* signatureAlgorithm, qelstd::QELArray<unsigned char>& der,
                                    qelstd::QELBasicString<char>& keyIdHex, int padding, int pssSaltLength);
