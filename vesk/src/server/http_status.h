// Reason phrases of HTTP status codes, for the service clients' log lines.
#pragma once

#include <string_view>

namespace vesk {

// The standard reason phrase of `status` ("OK" for 200); "" for a code without one.
std::string_view ReasonPhrase(unsigned int status);

}  // namespace vesk
