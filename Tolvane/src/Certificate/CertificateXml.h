#pragma once
// The parts of the certificate summary XML that other summaries could
// share: names, subject alternative names and the authority's card number.
#include <openssl/x509.h>

#include <pugixml.hpp>

namespace TolvaneLib {

// One child "Name" per entry of the name, in encoding order: attributes
// "OID" (dotted) and "Type" (ASN.1 string type number), the value as text.
void X509NameToXML(pugi::xml_node node, const X509_NAME* name);
// One child "Name" per general name of the subject alternative name, with
// the attribute "GeneralNameChoice" first; nothing (an info line) without
// the extension.
void AddSAN(pugi::xml_node node, X509* certificate);
// A child "QELCardNumber" with the Netscape comment (an IA5String) when the
// certificate has one; nothing (an info line) without the extension.
void AddCardNum(pugi::xml_node node, X509* certificate);

}  // namespace TolvaneLib
