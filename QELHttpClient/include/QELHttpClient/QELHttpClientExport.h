#pragma once
// Export macro of the HTTP-client types library (QELHttpClientLib).
#define QELHTTPCLIENT_EXPORT __attribute__((visibility("default")))
