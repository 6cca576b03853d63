/*
 * Turns a numeric exception code into a fixed English text. The caller names a table, DescribeCode
 * tries the arrays that belong to it through Lookup, and a code that none of them covers gets one
 * common fallback text. The arrays hold no codes: a text's position plus the first code passed to
 * Lookup is its code, so inserting or removing an entry renumbers those behind it. Everything here
 * is constant data, so calls need no order and no locking.
 */
#include "QELValidationCommon/CodeTables.h"

#include <iterator>

namespace QELValidationPrivat {
namespace {

const wchar_t* const kUnspecified = L"Unspecified error";

// TspException, codes 101-138.
const wchar_t* const kTsp[] = {
    L"An internal error.",
    L"Bad parameter value.",
    L"Out of bounds.",
    L"Out of memory.",
    L"Error while communicating with the server.",
    L"The server authentication certificate is not set.",
    L"No token was present.",
    L"Hash is not correct.",
    L"Nonce is not correct.",
    L"Policy is not correct.",
    L"Time is not within five minutes of the system clock.",
    L"Algorithm not supported.",
    L"ASN.1 encoding error.",
    L"ASN.1 decoding error.",
    L"Unable to read private key.",
    L"Response size mismatch.",
    L"Unexpected response from server.",
    L"Invalid response status.",
    L"The content of the encodedToken buffer is not recognized as a valid encoded timestamp token.",
    L"No TSA certificate present.",
    L"Invalid signature.",
    L"Signature verification error.",
    L"Initialization error.",
    L"HTTP(s) Service Unavailable - http status code 503.",
    L"HTTP(s) Unauthorized - http status code 401.",
    L"HTTP(s) unexpected status code.",
    L"Communication timeout expired.",
    L"Base64 encoding error.",
    L"Base64 decoding error.",
    L"PKCS12 decoding error.",
    L"Password contains invalid characters",
    L"Incorrect password.",
    L"PKCS12 parsing error.",
    L"Hash generation error.",
    L"Certificate or one of the certificates in the certificate chain is not time valid.",
    L"Certificate or one of the certificates in the certificate chain does not have a valid signature.",
    L"User action aborted.",
    L"The hash size is not correct.",
};

// OcspException, CrlException and HttpClientException, codes 101-138.
const wchar_t* const kService[] = {
    L"An internal error.",
    L"Bad parameter value.",
    L"Out of bounds.",
    L"Out of memory.",
    L"Error while communicating with the server.",
    L"The server authentication certificate is not set.",
    L"No response was present.",
    L"Nonce is not correct.",
    L"Algorithm not supported.",
    L"ASN.1 encoding error.",
    L"ASN.1 decoding error.",
    L"Unable to read private key.",
    L"Response size mismatch.",
    L"Unexpected response from server.",
    L"Invalid response status.",
    L"Invalid response.",
    L"Invalid signature.",
    L"Response verification error.",
    L"Initialization error.",
    L"HTTP(s) Service Unavailable - http status code 503.",
    L"HTTP(s) Unauthorized - http status code 401.",
    L"HTTP(s) unexpected status code.",
    L"Communication timeout expired.",
    L"Base64 encoding error.",
    L"Base64 decoding error.",
    L"PKCS12 decoding error.",
    L"Password contains invalid characters",
    L"Incorrect password.",
    L"PKCS12 parsing error.",
    L"Hash generation error.",
    L"Certificate or one of the certificates in the certificate chain is not time valid.",
    L"Certificate or one of the certificates in the certificate chain does not have a valid signature.",
    L"User action aborted.",
    L"Failed to create request.",
    L"Error while adding request nonce.",
    L"Issuer certificate not found.",
    L"Unable to parse response.",
    L"Response is not time valid.",
};

// CrlException, codes 139-143.
const wchar_t* const kCrlExtra[] = {
    L"Required XML element is not found.",        L"Required element's attribute not found.",
    L"Value of XML element/attribut is invalid.", L"Error while parsing XML.",
    L"CRL has invalid thisUpdate time.",
};

// QELHttpClientException, codes 101-106.
const wchar_t* const kHttpClientUtils[] = {
    L"An internal error.", L"Invalid parameter value.", L"Out of bounds.",
    L"Out of memory.",     L"Base64 encoding error.",   L"Base64 decoding error.",
};

// N is deduced from the array, so the accepted range follows its length: kTsp with 38 texts and
// first code 101 covers 101 to 138. Null means that the code lies outside, which lets the caller
// try something else.
template <size_t N>
const wchar_t* Lookup(const wchar_t* const (&texts)[N], int first, int code) {
    // The lower bound is tested first, so the difference is not negative when it is compared with
    // the size.
    if (code < first || code - first >= static_cast<int>(N))
        return nullptr;
    // Code 108 gives index 7, which is "Hash is not correct." in kTsp but "Nonce is not correct."
    // in kService.
    return texts[code - first];
}

}  // namespace

const wchar_t* DescribeCode(CodeTable table, int code) {
    const wchar_t* text = nullptr;
    switch (table) {
    case CodeTable::Tsp:
        text = Lookup(kTsp, 101, code);
        break;
    case CodeTable::Ocsp:
        text = Lookup(kService, 101, code);
        // 139 is one past the end of kService (139 - 101 = 38, its size). A 39th text there would
        // silently take this code over, and in the Crl and HttpClient cases too.
        if (!text && code == 139)
            text = L"Not yet implemented.";
        break;
    case CodeTable::Crl:
        text = Lookup(kService, 101, code);
        // This range starts where kService stops: 139 gives index 0 and 143 gives index 4. Codes
        // 144 to 149 are in neither array and stay unspecified.
        if (!text)
            text = Lookup(kCrlExtra, 139, code);
        if (!text && code == 150)
            text = L"Not yet implemented.";
        break;
    case CodeTable::HttpClient:
        text = Lookup(kService, 101, code);
        // The same number has another text in each of the three cases that share kService, so it
        // cannot move into the shared array.
        if (!text && code == 139)
            text = L"Unable to read public key..";
        if (!text && code == 150)
            text = L"Not yet implemented.";
        break;
    case CodeTable::HttpClientUtils:
        // The six codes overlap kService in number but not in meaning: 105 is a Base64 encoding
        // error here and a communication error there.
        text = Lookup(kHttpClientUtils, 101, code);
        break;
    }
    // The result is never null and points to static storage, so the caller must not free it. A
    // table value that matches no case ends here too.
    return text ? text : kUnspecified;
}

}  // namespace QELValidationPrivat
