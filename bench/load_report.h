// load_report: what the benchmark load generators share: their command-line reader, and
// for their one line of JSON a percentile over sorted latencies and a JSON string of a
// text. Header-only, no state; safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// The p-th percentile (0..1) of sorted values by the nearest-rank method; 0 when empty.
inline double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

// s as a JSON string; quotes and backslashes escaped, control characters made blanks.
inline std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Walks a command line of "--name value" options: next() gives each option's name in
// turn, value() the argument after it; a missing argument calls usage, which must not
// return.
class Args {
public:
    Args(int argc, char **argv, void (*usage)()) : argc_(argc), argv_(argv), usage_(usage) {}

    bool next(std::string &name)
    {
        if (++i_ >= argc_) return false;
        name = argv_[i_];
        return true;
    }

    std::string value()
    {
        if (i_ + 1 >= argc_) {
            usage_();
            std::abort();  // usage does not return
        }
        return argv_[++i_];
    }

private:
    int argc_;
    char **argv_;
    void (*usage_)();
    int i_ = 0;
};

}  // namespace bench
