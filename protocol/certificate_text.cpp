#include "protocol/certificate_text.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "protocol/wire.h"

namespace ace {
namespace {

// The bytes a certificate's name may show: every one is the peer's choice.
constexpr size_t kMaxName = 256;

std::string Shown(std::string_view name) { return protocol::SafeText(name, kMaxName); }

// The first common name of name as UTF-8, shown safely; empty when it has none.
std::string CommonName(X509_NAME* name) {
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  unsigned char* utf8 = nullptr;
  const int length =
      at < 0 ? -1
             : ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (length < 0) return "";
  std::string text =
      Shown(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

std::string CertificateNames(X509* certificate) {
  std::string names;
  auto* list = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(list); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
    std::string one;
    if (name->type == GEN_DNS) {
      one = Shown(
          std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                           static_cast<size_t>(ASN1_STRING_length(name->d.dNSName))));
    } else if (name->type == GEN_IPADD) {
      // 4 bytes for IPv4, 16 for IPv6; any other length is the maker's mistake, never read as
      // an address.
      const int length = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = "";
      if (length == 4 || length == 16) {
        inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text,
                  sizeof text);
        one = text;
      } else {
        one = "an IP address of " + std::to_string(length) + " bytes";
      }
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
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace ace
