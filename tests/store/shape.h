// Test helper: matches a file name against a shape of fixed width.
//
// In a shape '?' stands for one letter or digit (mkstemp's characters), '#' for one decimal
// digit, '%' for one upper-case hexadecimal digit, '~' for one digit 0 to 7; every other
// character stands for itself.
#pragma once

#include <cctype>
#include <string>

inline bool has_shape(const std::string &text, const std::string &shape)
{
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok;
        switch (shape[i]) {
        case '?': ok = std::isalnum(c) != 0; break;
        case '#': ok = std::isdigit(c) != 0; break;
        case '%': ok = std::isdigit(c) != 0 || (c >= 'A' && c <= 'F'); break;
        case '~': ok = c >= '0' && c <= '7'; break;
        default: ok = text[i] == shape[i]; break;
        }
        if (!ok) return false;
    }
    return true;
}
