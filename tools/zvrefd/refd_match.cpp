// refd_match: the EICAR test string (see refd_match.h).
#include "refd_match.h"

namespace zvrefd {

const std::string &eicar_string()
{
    // Two halves, joined once.
    static const std::string s = [] {
        std::string first = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
        std::string second = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
        return first + second;
    }();
    return s;
}

StreamMatcher::StreamMatcher() : pattern_(reinterpret_cast<const uint8_t *>(eicar_string().data())) {}

void StreamMatcher::reset()
{
    tail_len_ = 0;
    consumed_ = 0;
}

}  // namespace zvrefd
