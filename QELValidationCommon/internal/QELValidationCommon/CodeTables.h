#pragma once
// The fixed English descriptions of the validation-service exceptions.

namespace QELValidationPrivat {

enum class CodeTable {
    Tsp,             // QELTsp2Lib::TspException
    Ocsp,            // QELOcsp2Lib::OcspException
    Crl,             // QELGetOneCrlLib::CrlException
    HttpClient,      // QELHttpClientLib::HttpClientException
    HttpClientUtils  // QELHttpClientLib::QELHttpClientException
};

// The description of `code` in `table`; "Unspecified error" for every code
// the table does not list.
const wchar_t* DescribeCode(CodeTable table, int code);

}  // namespace QELValidationPrivat
