#pragma once
// ETSI EN 319 412-5 QC statements of a certificate's qcStatements extension,
// one QcStatement per statement. A statement is its OID plus an info: the
// QcType statement (0.4.0.1862.1.6) yields the certificate type; every other
// statement (QcCompliance, QcSSCD, QcPDS, PSD2 ...) is held by its OID only.
#include <memory>

#include <openssl/types.h>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qel_openssl/qel_qcstat.h"
#include "qelstd/QELString.h"

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT QcStatementInfo {
public:
    virtual ~QcStatementInfo();
    // The OID of the statement the info belongs to.
    virtual qelstd::QELBasicString<char> GetStatementId() const = 0;
};

class QELCRYPT2_EXPORT QcType : public QcStatementInfo {
public:
    enum cptCertificateType {
        cptCertificateTypeNone = 0,
        cptCertificateTypeESign = 1,  // 0.4.0.1862.1.6.1 id-etsi-qct-esign
        cptCertificateTypeESeal = 2,  // 0.4.0.1862.1.6.2 id-etsi-qct-eseal
        cptCertificateTypeWeb = 3,    // 0.4.0.1862.1.6.3 id-etsi-qct-web
    };

    QcType();
    explicit QcType(cptCertificateType type);
    // ParseQCType(info) on type 0.
    explicit QcType(const ESI_QC_TYPE* info);
    ~QcType() override;

    void Reset();
    // Reads the first type OID of the list: one of the three sets the type,
    // any other (or none) leaves it. Null: CryptException 102 "pQcType=NULL";
    // an OID that cannot be written as text: 109.
    void ParseQCType(const ESI_QC_TYPE* info);
    // Always "0.4.0.1862.1.6".
    qelstd::QELBasicString<char> GetStatementId() const override;

    cptCertificateType m_CertificateType;
};

class QELCRYPT2_EXPORT QcUnknown : public QcStatementInfo {
public:
    QcUnknown();
    explicit QcUnknown(const char* oid);
    ~QcUnknown() override;

    qelstd::QELBasicString<char> GetStatementId() const override;

    qelstd::QELBasicString<char> m_StatementId;
};

class QELCRYPT2_EXPORT QcStatement {
public:
    // Empty OID, no info.
    QcStatement();
    // The OID only, no info: the statement to look for (operator==).
    explicit QcStatement(const char* oid);
    // ParseQCStatement of a decoded statement, strict or tolerant form.
    explicit QcStatement(const QC_STATEMENT* statement);
    explicit QcStatement(const QC_STATEMENT_BADPDS* statement);
    QcStatement(const QcStatement& other);
    QcStatement& operator=(const QcStatement& other);
    virtual ~QcStatement();

    void Copy(const QcStatement& other);
    // Releases the info and empties the OID.
    void Reset();
    // The OID as dotted text and the info: a QcType for 0.4.0.1862.1.6,
    // else a QcUnknown with the OID. Null: CryptException 102
    // "pQcStatement=NULL"; an OID that cannot be written as text: 109; a
    // QcType statement without its info: 102 "pQcType=NULL".
    void ParseQCStatement(const QC_STATEMENT* statement);
    void ParseQCStatement(const QC_STATEMENT_BADPDS* statement);

    const QcStatementInfo* GetInfo() const { return m_pInfo.get(); }

    qelstd::QELBasicString<char> m_StatementId;
    std::unique_ptr<QcStatementInfo> m_pInfo;  // null for a statement built from an OID

private:
    void Parse(const ASN1_OBJECT* id, const ESI_QC_TYPE* qcType);
};

// True when the OIDs are equal character for character; infos are not compared.
QELCRYPT2_EXPORT bool operator==(const QcStatement& a, const QcStatement& b);

}  // namespace QELCrypt2Lib
