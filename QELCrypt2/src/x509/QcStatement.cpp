/*
 * Turns decoded qualified-certificate statements into objects that hold the statement id as dotted
 * text and an info object. Parse picks the info by that id: QcType for the certificate type
 * statement, QcUnknown for other ids. Each statement owns its info, so copying builds a new one.
 * Parse and Copy prepare the new info before they change a member, so an exception while building
 * it leaves the old content in place.
 */
#include "QELCrypt2/QcStatement.h"

#include <openssl/objects.h>

#include <string>

#include "QELCrypt2/CryptException.h"
#include "qel_openssl/qel_obj.h"

namespace QELCrypt2Lib {
namespace {

const char kQcTypeOid[] = "0.4.0.1862.1.6";

// An id that is missing here is not an error; ParseQCType then leaves the type unchanged.
const struct {
    const char* oid;
    QcType::cptCertificateType type;
} kCertificateTypes[] = {
    {"0.4.0.1862.1.6.1", QcType::cptCertificateTypeESign},
    {"0.4.0.1862.1.6.2", QcType::cptCertificateTypeESeal},
    {"0.4.0.1862.1.6.3", QcType::cptCertificateTypeWeb},
};

// The dotted text of an OID; 109 when OpenSSL cannot write it.
std::string OidText(const ASN1_OBJECT* oid) {
    // The first call only measures, without the closing NUL. The last argument 1 forces digits
    // instead of a registered name, which the comparisons with the OID constants rely on.
    const int n = OBJ_obj2txt(nullptr, 0, oid, 1);
    if (n < 1)
        CryptException::Throw(109, L"");
    // One extra byte holds the NUL that OpenSSL writes, and it is cut off afterwards:
    // "0.4.0.1862.1.6" gives n = 14, a buffer of 15 and a final length of 14.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    OBJ_obj2txt(&text[0], n + 1, oid, 1);
    text.resize(static_cast<size_t>(n));
    return text;
}

// The QcType list of a decoded statement. The decoder fills the QcType arm
// of the info only for the statement id it knows as QcType (the run-time
// NID of the ETSI object); for any other id the info is of another type.
template <class Statement>
const ESI_QC_TYPE* QcTypeInfo(const Statement* statement) {
    if (OBJ_obj2nid(statement->statementId) != QEL_NID(id_etsi_qcs_QcType))
        return nullptr;
    return statement->statementInfo.qcType;
}

// Returns a new object that the caller must own, or null if there is no info. The statement id
// decides the class; an info that is not a QcType under that id is copied as type None.
QcStatementInfo* CopyInfo(const QcStatement& other) {
    if (!other.m_pInfo)
        return nullptr;
    if (other.m_StatementId == kQcTypeOid) {
        const auto* type = dynamic_cast<const QcType*>(other.m_pInfo.get());
        return new QcType(type ? type->m_CertificateType : QcType::cptCertificateTypeNone);
    }
    return new QcUnknown(other.m_StatementId.c_str());
}

}  // namespace

QcStatementInfo::~QcStatementInfo() = default;

QcType::QcType() : m_CertificateType(cptCertificateTypeNone) {}

QcType::QcType(cptCertificateType type) : m_CertificateType(type) {}

// The delegated constructor sets None first, so an empty list or an unknown id leaves a defined
// value.
QcType::QcType(const ESI_QC_TYPE* info) : QcType() {
    ParseQCType(info);
}

QcType::~QcType() = default;

void QcType::Reset() {
    m_CertificateType = cptCertificateTypeNone;
}

// Only the first entry of the list counts. An empty list or an id outside the table leaves the
// current type as it is.
void QcType::ParseQCType(const ESI_QC_TYPE* info) {
    if (!info)
        CryptException::Throw(102, L"pQcType=NULL");
    if (sk_ASN1_OBJECT_num(info) < 1)
        return;
    const std::string oid = OidText(sk_ASN1_OBJECT_value(info, 0));
    for (const auto& t : kCertificateTypes)
        if (oid == t.oid)
            m_CertificateType = t.type;
}

qelstd::QELBasicString<char> QcType::GetStatementId() const {
    return kQcTypeOid;
}

QcUnknown::QcUnknown() = default;

QcUnknown::QcUnknown(const char* oid) : m_StatementId(oid ? oid : "") {}

QcUnknown::~QcUnknown() = default;

qelstd::QELBasicString<char> QcUnknown::GetStatementId() const {
    return m_StatementId;
}

QcStatement::QcStatement() = default;

QcStatement::QcStatement(const char* oid) : m_StatementId(oid ? oid : "") {}

QcStatement::QcStatement(const QC_STATEMENT* statement) {
    ParseQCStatement(statement);
}

QcStatement::QcStatement(const QC_STATEMENT_BADPDS* statement) {
    ParseQCStatement(statement);
}

QcStatement::QcStatement(const QcStatement& other) : m_StatementId(other.m_StatementId), m_pInfo(CopyInfo(other)) {}

QcStatement& QcStatement::operator=(const QcStatement& other) {
    if (this != &other)
        Copy(other);
    return *this;
}

QcStatement::~QcStatement() = default;

// The copy is made first, since it may throw; the members change only after that.
void QcStatement::Copy(const QcStatement& other) {
    std::unique_ptr<QcStatementInfo> info(CopyInfo(other));
    m_StatementId = other.m_StatementId;
    m_pInfo = std::move(info);
}

void QcStatement::Reset() {
    m_pInfo.reset();
    m_StatementId.clear();
}

void QcStatement::ParseQCStatement(const QC_STATEMENT* statement) {
    if (!statement)
        CryptException::Throw(102, L"pQcStatement=NULL");
    // Both statement structures are reduced to the id and the QcType list, which is null for other
    // ids, so that Parse needs no template.
    Parse(statement->statementId, QcTypeInfo(statement));
}

void QcStatement::ParseQCStatement(const QC_STATEMENT_BADPDS* statement) {
    if (!statement)
        CryptException::Throw(102, L"pQcStatement=NULL");
    Parse(statement->statementId, QcTypeInfo(statement));
}

void QcStatement::Parse(const ASN1_OBJECT* id, const ESI_QC_TYPE* qcType) {
    std::string oid = OidText(id);
    std::unique_ptr<QcStatementInfo> info;
    // A QcType id that arrives with a null list makes the QcType constructor throw 102, before any
    // member has changed.
    if (oid == kQcTypeOid)
        info.reset(new QcType(qcType));
    else
        info.reset(new QcUnknown(oid.c_str()));
    m_StatementId = std::move(oid);
    m_pInfo = std::move(info);
}

// Compares the ids only: two QcType statements are equal even if one names ESign and the other
// ESeal.
bool operator==(const QcStatement& a, const QcStatement& b) {
    return a.m_StatementId == b.m_StatementId;
}

}  // namespace QELCrypt2Lib
