#include "pkg/logger/output.h"

namespace quillon::logger {

void detail::LogOutputText(std::string text) { Printf("{}", text); }

}  // namespace quillon::logger
