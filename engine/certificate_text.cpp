/*
 * Turns parts of an X.509 certificate into text for people to read. Names come from the subject
 * alternative names, with the subject's common name as fallback; the issuer is its quoted common
 * name. Nothing here verifies the certificate, and the caller keeps ownership of it.
 */
#include "engine/certificate_text.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace ace {
namespace {

std::string CommonName(X509_NAME* name) {
  // Stays empty when the name has no common name; a longer one is cut to 255 bytes.
  char text[256] = "";
  X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
  return text;
}

}  // namespace

std::string CertificateNames(X509* certificate) {
  std::string names;
  auto* list = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  // Without the extension list is null: its count is -1, so the loop is skipped, and freeing null
  // is harmless.
  for (int i = 0; i < sk_GENERAL_NAME_num(list); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
    std::string one;
    if (name->type == GEN_DNS) {
      one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                 static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = "";
      int length = ASN1_STRING_length(name->d.iPAddress);
      inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text,
                sizeof text);
      one = text;
    }
    if (!one.empty()) names += (names.empty() ? "" : ", ") + one;
  }
  GENERAL_NAMES_free(list);
  return names.empty() ? CommonName(X509_get_subject_name(certificate)) : names;
}

std::string CertificateIssuer(X509* certificate) {
  return "\"" + CommonName(X509_get_issuer_name(certificate)) + "\"";
}

std::string CertificateTime(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable date";
  // The result takes 23 characters plus the NUL for a four-digit year.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace ace
