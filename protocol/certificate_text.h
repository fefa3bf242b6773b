// How the engine and dictserver describe a certificate in their texts: the names it is for, who
// issued it, and its dates, in the words an administrator looks for. Public facts only; nothing
// of a key. A certificate's names are its maker's choice: each passes protocol::SafeText (control
// and direction characters as \xNN, cut at 256 bytes) before it joins a text.
#pragma once

#include <string>

typedef struct x509_st X509;
typedef struct asn1_string_st ASN1_TIME;

namespace ace {

// The host names and IP addresses of its subjectAltName, comma-separated; its common name when
// it has none.
std::string CertificateNames(X509* certificate);
// The common name of its issuer, quoted: "Example CA".
std::string CertificateIssuer(X509* certificate);
// A certificate time as "2027-01-14 09:58:00 UTC".
std::string CertificateTime(const ASN1_TIME* time);

}  // namespace ace
