// zvc_conf: sectioned configuration files and the quoted-whitespace line functions.
#include "zvc_conf.h"

#include "zvc_err.h"
#include "zvc_log.h"

#include <cctype>

void strip_spaces(char *line)
{
    if (line == nullptr) return;
    bool quoted = false;
    char *out = line;
    for (const char *in = line; *in != '\0'; ++in) {
        if (*in == '"') quoted = !quoted;
        if (!quoted && std::isspace(static_cast<unsigned char>(*in))) continue;
        *out++ = *in;
    }
    *out = '\0';
}

void strip_quotes(char *text)
{
    if (text == nullptr) return;
    char *out = text;
    for (const char *in = text; *in != '\0'; ++in)
        if (*in != '"') *out++ = *in;
    *out = '\0';
}
