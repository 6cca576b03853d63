// requires: TolvaneLib
// "GetCertVal" (JsonApi::GetCertVal, no provider, no logger) asked for every
// name whose value comes from the certificate alone, without the XML forms,
// against the same values read with OpenSSL's getters and formatted with
// strftime (the long dates in the Czech locale). One call is one PEM
// certificate with every value.
#include <benchmark/benchmark.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <clocale>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "AgainstPeer.h"
#include "BenchPki.h"
#include "QELCrypt2/QELCrypt2.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/Tolvane.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

// The names whose value needs no provider, without the XML forms.
std::vector<std::string> CertificateNames() {
    // The map is keyed by property name, so the names come out sorted and without duplicates.
    std::map<std::string, short> table;
    TolvaneLib::JsonApi::SetCertProperties(table);
    std::vector<std::string> names;
    for (const auto& entry : table) {
        const std::string& name = entry.first;
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test: every name starting with TO_XML is dropped, while the other four are compared
        // whole.
        if (name.rfind("TO_XML", 0) != 0 && name != "PROVIDER_NAME" && name != "PROVIDER_TYPE" && name != "KEY_SPEC" &&
            name != "CONTAINER_NAME")
            names.push_back(name);
    }
    return names;
}

const int kNameFlags = 0x1010008;
const char kInterconnection[] = "1.3.6.1.4.1.97531.4.7";

// An extension of raw DER bytes under the dotted OID.
void AddRaw(X509* cert, const char* oid, const std::vector<unsigned char>& der) {
    // The 1 accepts only the dotted number form, not OpenSSL's short or long names.
    const qelssl::Owner<ASN1_OBJECT> object(OBJ_txt2obj(oid, 1));
    const qelssl::Owner<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(value.get(), der.data(), static_cast<int>(der.size()));
    // OpenSSL copies the OID and the octets into the extension, and X509_add_ext adds a copy of
    // the extension, so all three owners here may free theirs on return. The 0 marks the extension
    // as not critical, and -1 appends it after the existing ones.
    const qelssl::Owner<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, object.get(), 0, value.get()));
    X509_add_ext(cert, ext.get(), -1);
}

// The end entity of the bench PKI with QC statements (QcCompliance,
// QcSSCD), the interconnection extension and a Netscape comment, as PEM.
// OpenSSL's text forms know neither extension: their DER is added and the
// certificate signed again.
std::string CertificatePem() {
    QELCrypt2_Initialize(0);
    const bench::IssuedCert& root = bench::ThePki().root;
    const bench::IssuedCert end = bench::Issue(bench::EndEntityName().get(), &root, 0x1234567890ABCDEFL,
                                               {{NID_key_usage, "critical,digitalSignature,nonRepudiation"},
                                                {NID_certificate_policies, "1.3.6.1.4.1.97531.2.1,0.4.0.194112.1.2"},
                                                {NID_netscape_comment, "1234567890123"},
                                                {NID_subject_key_identifier, "hash"},
                                                {NID_authority_key_identifier, "keyid"}});
    X509* cert = end.cert.get();
    AddRaw(cert, "1.3.6.1.5.5.7.1.3", {0x30, 0x14, 0x30, 0x08, 0x06, 0x06, 0x04, 0x00, 0x8E, 0x46, 0x01,
                                       0x01, 0x30, 0x08, 0x06, 0x06, 0x04, 0x00, 0x8E, 0x46, 0x01, 0x04});
    AddRaw(cert, kInterconnection,
           {0x30, 0x0C, 0x0C, 0x04, 0x49, 0x43, 0x2D, 0x37, 0x02, 0x01, 0x02, 0x01, 0x01, 0xFF});
    // The signature covers the extensions, so this has to follow both AddRaw calls; an extension
    // added later would leave a signature that no longer matches.
    X509_sign(cert, root.key.get(), EVP_sha256());
    const qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, without a terminating NUL. The string must be
    // built from pointer and size before the BIO is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// ---- the peer: OpenSSL's getters and strftime --------------------------------------

std::string Hex(const ASN1_OCTET_STRING* bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // A null pointer means that the certificate lacks the extension; the value is then an empty
    // string.
    if (!bytes)
        return out;
    for (int i = 0; i < ASN1_STRING_length(bytes); ++i) {
        const unsigned char b = ASN1_STRING_get0_data(bytes)[i];
        // High half first, in lower case: 0xA7 gives index 10, "a", and then index 7, "7".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string Oid(const ASN1_OBJECT* object) {
    char text[128];
    // The final 1 forces dotted numbers even for OIDs that OpenSSL knows by name. A result of zero
    // or less becomes an empty string.
    const int n = OBJ_obj2txt(text, sizeof text, object, 1);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

std::string Format(time_t t, bool local, const char* format, locale_t locale) {
    struct tm parts;
    // A time that cannot be broken down gives an empty string instead of formatting an unset
    // struct.
    if (!(local ? localtime_r(&t, &parts) : gmtime_r(&t, &parts)))
        return std::string();
    char text[128];
    // strftime_l must not get a null locale, so a null one goes to plain strftime and the
    // program's current locale. Both return 0 when the text does not fit, which makes the result
    // empty.
    const size_t n =
        locale ? strftime_l(text, sizeof text, format, &parts, locale) : strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

// The dotted OIDs of the statements of a QC statements extension (a
// SEQUENCE OF SEQUENCE { OID, ANY }), joined by "|".
std::string Statements(X509* cert) {
    const int at = X509_get_ext_by_NID(cert, NID_qcStatements, -1);
    if (at < 0)
        return std::string();
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    // d2i functions move the pointer they are given past what they read, so they get a local copy
    // and the extension's own data pointer stays as it is.
    const unsigned char* p = ASN1_STRING_get0_data(value);
    qelssl::Owner<ASN1_SEQUENCE_ANY> list(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, ASN1_STRING_length(value)));
    std::string joined;
    for (int i = 0; list && i < sk_ASN1_TYPE_num(list.get()); ++i) {
        const ASN1_TYPE* item = sk_ASN1_TYPE_value(list.get(), i);
        // For a SEQUENCE, an ASN1_TYPE keeps the complete encoding with tag and length, so the
        // same d2i function can decode the inner level again.
        const unsigned char* q = item->value.sequence->data;
        qelssl::Owner<ASN1_SEQUENCE_ANY> statement(d2i_ASN1_SEQUENCE_ANY(nullptr, &q, item->value.sequence->length));
        // A statement that does not decode or has no elements is left out and adds no separator.
        if (!statement || sk_ASN1_TYPE_num(statement.get()) < 1)
            continue;
        joined += (joined.empty() ? "" : "|") + Oid(sk_ASN1_TYPE_value(statement.get(), 0)->value.object);
    }
    return joined;
}

// Decodes the PEM anew on each call, so parsing the certificate counts in the peer's time. The
// values are gathered in a vector that is handed to DoNotOptimize at the end, which keeps the
// compiler from dropping the work.
void Peer(const std::string& pem, time_t now) {
    const qelssl::Owner<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const qelssl::Owner<X509> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    X509* x = cert.get();
    std::vector<std::string> values;
    const qelssl::Owner<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    // BN_bn2dec and BN_bn2hex return allocated strings. The temporary owner lives until the end of
    // the statement, long enough for the vector to copy the text.
    values.emplace_back(qelssl::OpensslString(BN_bn2dec(serial.get())).get());
    values.emplace_back(qelssl::OpensslString(BN_bn2hex(serial.get())).get());
    values.push_back(std::to_string(EVP_PKEY_get_bits(X509_get0_pubkey(x))));
    {
        const int at = X509_get_ext_by_OBJ(x, OBJ_txt2obj(kInterconnection, 1), -1);
        const ASN1_OCTET_STRING* value = at < 0 ? nullptr : X509_EXTENSION_get_data(X509_get_ext(x, at));
        if (value) {
            const unsigned char* p = ASN1_STRING_get0_data(value);
            qelssl::Owner<ASN1_SEQUENCE_ANY> fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, ASN1_STRING_length(value)));
            for (int i = 0; fields && i < sk_ASN1_TYPE_num(fields.get()); ++i)
                benchmark::DoNotOptimize(sk_ASN1_TYPE_value(fields.get(), i)->type);
        }
    }
    // The locale is created and freed within every call, so its cost is in the measurement. Where
    // cs_CZ.UTF-8 is not installed, newlocale returns null and Format falls back to plain
    // strftime.
    locale_t czech = newlocale(LC_TIME_MASK, "cs_CZ.UTF-8", static_cast<locale_t>(nullptr));
    for (const ASN1_TIME* t : {X509_get0_notBefore(x), X509_get0_notAfter(x)}) {
        struct tm parts;
        // ASN1_TIME_to_tm fills the parts in UTC, hence timegm and not mktime, which would read
        // them as local time.
        const time_t seconds = ASN1_TIME_to_tm(t, &parts) ? timegm(&parts) : -1;
        // Each date gives three formats in UTC and three in local time, plus the day count below:
        // seven values, fourteen for both dates.
        for (bool local : {false, true}) {
            values.push_back(Format(seconds, local, "%Y%m%d%H%M%S", nullptr));
            values.push_back(Format(seconds, local, "%A %d. %B %Y %H:%M:%S", czech));
            values.push_back(Format(seconds, local, "%d.%m.%Y %H:%M:%S", nullptr));
        }
        // Whole days since the date, negative while it lies ahead. The division cuts toward zero:
        // a date 36 hours ahead gives -129600 / 86400 = -1.
        values.push_back(std::to_string((now - seconds) / 86400));
    }
    if (czech)
        freelocale(czech);
    values.push_back(Hex(X509_get0_subject_key_id(x)));
    values.push_back(Hex(X509_get0_authority_key_id(x)));
    const X509_ALGOR* algorithm = nullptr;
    // The get0 getters return pointers into the certificate, so nothing is freed here and they are
    // valid only while cert lives.
    X509_get0_signature(nullptr, &algorithm, x);
    const ASN1_OBJECT* algorithmOid = nullptr;
    X509_ALGOR_get0(&algorithmOid, nullptr, nullptr, algorithm);
    values.push_back(Oid(algorithmOid));
    values.push_back(Statements(x));
    {
        // Unlike the get0 getters, X509_get_ext_d2i returns a new structure that the caller must
        // free. It is null when the extension is absent; the loop then does not run and an empty
        // string is stored.
        qelssl::Owner<CERTIFICATEPOLICIES> policies(
            static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(x, NID_certificate_policies, nullptr, nullptr)));
        std::string joined;
        for (int i = 0; policies && i < sk_POLICYINFO_num(policies.get()); ++i)
            joined += (joined.empty() ? "" : "|") + Oid(sk_POLICYINFO_value(policies.get(), i)->policyid);
        values.push_back(joined);
    }
    values.push_back(std::to_string(X509_get_key_usage(x)));
    // X509_cmp_time returns 0 on error and a negative number for a time not later than now, so
    // both count as "0". Only the end of validity is compared.
    values.push_back(X509_cmp_time(X509_get0_notAfter(x), &now) > 0 ? "1" : "0");
    {
        const qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
        X509_NAME_print_ex(out.get(), X509_get_subject_name(x), 0,
                           static_cast<unsigned long>(kNameFlags) | ASN1_STRFLGS_RFC2253);
        char* data = nullptr;
        const long size = BIO_get_mem_data(out.get(), &data);
        values.emplace_back(data, static_cast<size_t>(size));
    }
    {
        qelssl::Owner<ASN1_IA5STRING> comment(
            static_cast<ASN1_IA5STRING*>(X509_get_ext_d2i(x, NID_netscape_comment, nullptr, nullptr)));
        // Without the extension the value is an empty string, so the vector has the same number of
        // entries either way.
        values.emplace_back(comment ? reinterpret_cast<const char*>(ASN1_STRING_get0_data(comment.get())) : "");
    }
    benchmark::DoNotOptimize(values.data());
}

void BM_GetCertValCertificateNames(benchmark::State& state) {
    Tolvane_UnInitializeLogging();
    // Czech is chosen to match the cs_CZ locale that the peer uses for its long dates.
    TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().m_translations.SetLanguage("cs_CZ");
    const std::string pem = CertificatePem();
    Json::Value in(Json::objectValue);
    in["X509PEM"] = pem;
    // The first append turns the null member into an array, so Property holds a list of names.
    for (const std::string& name : CertificateNames())
        in["Property"].append(name);
    // Taken once before the timing, so every peer call works with the same moment.
    const time_t now = time(nullptr);
    {
        // Every name answered: a failure would make the comparison empty.
        Json::Value out;
        if (!TolvaneLib::JsonApi::GetCertVal(in, out) || out.size() != in["Property"].size()) {
            state.SkipWithError("GetCertVal did not answer every name");
            return;
        }
    }
    bench::AgainstPeer(
        state, 50,
        [&] {
            Json::Value out;
            const bool ok = TolvaneLib::JsonApi::GetCertVal(in, out);
            benchmark::DoNotOptimize(ok);
        },
        [&] { Peer(pem, now); });
}
BENCHMARK(BM_GetCertValCertificateNames)->UseManualTime();

}  // namespace
