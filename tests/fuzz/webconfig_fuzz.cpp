// libFuzzer target: any bytes as a web configuration file must be read or
// refused with a one-line error, never crash or hang; what is accepted keeps
// the format's rules.
#include <cstddef>
#include <cstdint>

#include "fuzz.h"
#include "platform/webconfig/names.h"
#include "platform/webconfig/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon::platform::webconfig;
  quillon::Result<WebConfig> config = Parse(FuzzText(data, size));
  if (!config) {
    FUZZ_CHECK(!config.error().Message().empty());
    FUZZ_CHECK(config.error().Message().find('\n') == std::string_view::npos);
    return 0;
  }
  if (config->tls) {
    const TlsServerConfig& tls = *config->tls;
    FUZZ_CHECK(tls.minVersion <= tls.maxVersion);
    FUZZ_CHECK(!tls.cert.Empty() && !tls.key.Empty());
    FUZZ_CHECK(tls.clientCa.Empty() != Verifies(tls.clientAuth));
    FUZZ_CHECK(tls.clientAllowedSans.empty() ||
               tls.clientAuth == ClientAuth::kRequireAndVerifyClientCert);
  }
  for (const auto& [user, hash] : config->basicAuthUsers) {
    FUZZ_CHECK(IsBcryptHash(hash));
    FUZZ_CHECK(!user.empty() && user.find(':') == std::string::npos);
  }
  for (const auto& [name, value] : config->http.headers) FUZZ_CHECK(!value.empty());
  return 0;
}
