/*
 * Decodes PEM text into certificate subjects and validity dates with OpenSSL, and turns one
 * certificate's dates into a message for a given moment. ReadValidity drives the helpers and is
 * all or nothing: one unreadable date fails the whole text. ValidityProblem works on the decoded
 * dates alone and takes the current time as an argument.
 */
#include "platform/tls/validity.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace quillon::platform::tls {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// An ASN.1 time as seconds since the epoch; OpenSSL does the calendar.
bool ToSeconds(const ASN1_TIME* time, SystemSeconds& out) {
  std::tm parts{};
  // OpenSSL converts the current time when given null, so a missing field has to be refused before
  // the call.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return false;
  // tm counts years from 1900 and months from 0: 126 and 11 become December 2026.
  std::chrono::year_month_day day{std::chrono::year(parts.tm_year + 1900),
                                  std::chrono::month(static_cast<unsigned>(parts.tm_mon + 1)),
                                  std::chrono::day(static_cast<unsigned>(parts.tm_mday))};
  out = std::chrono::sys_days(day) + std::chrono::hours(parts.tm_hour) +
        std::chrono::minutes(parts.tm_min) + std::chrono::seconds(parts.tm_sec);
  return true;
}

std::string SubjectLine(X509* cert) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  // Without ESC_MSB, non-ASCII bytes stay as they are instead of becoming backslash escapes.
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0,
                     XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text must be copied before out is freed.
  long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string Utc(SystemSeconds time) { return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", time); }

}  // namespace

Result<std::vector<Validity>> ReadValidity(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<Validity> out;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, X509Free> cert(raw);
    Validity validity;
    if (!ToSeconds(X509_get0_notBefore(raw), validity.notBefore) ||
        !ToSeconds(X509_get0_notAfter(raw), validity.notAfter)) {
      ERR_clear_error();
      return std::unexpected(Error("certificate with unreadable validity dates"));
    }
    validity.subject = SubjectLine(raw);
    out.push_back(std::move(validity));
  }
  // The read that ends the loop leaves an error in OpenSSL's per-thread queue, where a later call
  // could take it for its own.
  ERR_clear_error();
  if (out.empty()) return std::unexpected(Error("no PEM certificate"));
  return out;
}

std::string ValidityProblem(const Validity& validity, SystemSeconds now) {
  if (now < validity.notBefore) return fmt::format("not valid before {}", Utc(validity.notBefore));
  if (now >= validity.notAfter) return fmt::format("expired on {}", Utc(validity.notAfter));
  if (validity.notAfter - now < kExpiryWarning) {
    // Rounds down: with 2 days and 23 hours left the text says 2 days, and with less than a day, 0
    // days.
    auto days = std::chrono::floor<std::chrono::days>(validity.notAfter - now).count();
    return fmt::format("expires on {} (in {} day{})", Utc(validity.notAfter), days,
                       days == 1 ? "" : "s");
  }
  return {};
}

}  // namespace quillon::platform::tls
