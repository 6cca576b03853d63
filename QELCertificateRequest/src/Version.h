/*
 * Fixes the product and version strings as macros and composes the revision text, falling back to
 * "unknown" for values the build leaves undefined.
 */
#pragma once
// Version text of the request-builder library.
#define QELCERTREQ_PRODUCT "QELCertificateRequest"
#define QELCERTREQ_VERSION "v2.0.1.2"
#ifndef QELCERTREQ_REVISION_ID
#define QELCERTREQ_REVISION_ID "unknown"
#endif
#ifndef QELCERTREQ_BUILD_CONFIG
#define QELCERTREQ_BUILD_CONFIG "unknown"
#endif
#define QELCERTREQ_REVISION QELCERTREQ_REVISION_ID " (" QELCERTREQ_BUILD_CONFIG ")"
#define QELCERTREQ_BUILD_DATE __DATE__
#define QELCERTREQ_BUILD_TIME __TIME__
