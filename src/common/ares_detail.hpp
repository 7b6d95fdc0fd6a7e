// Pieces of the resolver library that the resolver and the DNS message reader
// share; for the .cpp files of this layer only.
#pragma once

#include <ares.h>

#include <vector>

#include "common/dns_message.hpp"
#include "platform/error.hpp"

namespace probekit::common::dns::detail {

// An error with the resolver library's text for status.
inline platform::Error ares_error(int status) { return platform::Error(ares_strerror(status)); }

// Frees what the library allocated.
struct AresHostent {
    hostent* h = nullptr;
    AresHostent() = default;
    AresHostent(const AresHostent&) = delete;
    AresHostent& operator=(const AresHostent&) = delete;
    ~AresHostent() {
        if (h != nullptr) ares_free_hostent(h);
    }
};

// The addresses of host of the type's family, as answers of that type.
std::vector<Answer> hostent_answers(const hostent& host, RecordType type);

}  // namespace probekit::common::dns::detail
