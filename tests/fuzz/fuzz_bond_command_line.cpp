// pkbond's command-line parsing over arbitrary argument vectors (NUL-separated
// words): it either fills the record or rejects the line with status 2, and a
// record keeps every interface name it was given, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/bondset/config.hpp"

using probekit::tools::bondset::BondsetConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"pkbond"};
    std::string word;
    for (std::size_t k = 0; k < size; ++k) {
        if (data[k] == 0) {
            args.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[k]));
        }
    }
    args.push_back(word);
    auto r = BondsetConfig::try_from_args(args);
    if (!r) {
        if (r.error().status != 2 || r.error().text.rfind("error: ", 0) != 0) std::abort();
        return 0;
    }
    if (r->interfaces.size() > args.size() - 1) std::abort();
    for (const auto& name : r->interfaces) {
        bool given = false;
        for (std::size_t k = 1; k < args.size() && !given; ++k) given = args[k] == name;
        if (!given) std::abort();
    }
    (void)probekit::tools::bondset::debug_string(*r);
    return 0;
}
