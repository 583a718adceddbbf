// Fuzz target: the sectioned configuration reader (read_conf, read_section and the value
// parsers) with a table of every value type, including a fixed text buffer.
//
// Input: one byte choosing the key separator, one byte choosing the list separator, then
// the file. Sections: [Alpha] (required), [Beta] and [Gamma] (optional).
// Checks: after every read (the sections of a successful one released by the target)
// nothing the reader allocated is left behind, a fixed buffer is terminated within its
// capacity, and no stored text keeps a double quote.
#include "fuzz_support.h"
#include "zvc_conf.h"

#include <cstring>

namespace {

constexpr char kSeparators[] = "=:;|-,/+";
constexpr int kFixedSize = 16;

struct Values {
    int32_t number = 0;
    int32_t count = 0;
    int32_t flag = 0;
    int32_t mode = 0;
    char *text = nullptr;
    char *secret = nullptr;
    char buffer[kFixedSize] = {};
    char *fixed = buffer;
    zvc_strlist_t *list = nullptr;
};

struct Section {
    Values values;
    char separator = '=';
    char list_separator = ',';
};

// Every text, list item and fixed buffer of a loaded section.
void check_loaded(const Values &v, char list_separator)
{
    if (v.fixed != v.buffer) zvfuzz::fail("conf: the fixed buffer pointer was changed");
    if (std::memchr(v.buffer, '\0', kFixedSize) == nullptr) zvfuzz::fail("conf: fixed buffer not terminated");
    if (std::strchr(v.buffer, '"') != nullptr) zvfuzz::fail("conf: a quote kept in the fixed buffer");
    for (const char *text : {v.text, v.secret})
        if (text != nullptr && std::strchr(text, '"') != nullptr) zvfuzz::fail("conf: a quote kept in a text");
    if (v.list != nullptr) {
        zvc_strlist_rewind(v.list, 0);
        while (const char *item = zvc_strlist_next(v.list)) {
            if (*item == '\0') zvfuzz::fail("conf: an empty list item");
            if (std::strchr(item, '"') != nullptr) zvfuzz::fail("conf: a quote kept in a list item");
            if (std::strchr(item, list_separator) != nullptr) zvfuzz::fail("conf: a list item holds the separator");
        }
    }
}

int read_values(FILE *stream, int *line, const char *name, void *data)
{
    auto *s = static_cast<Section *>(data);
    Values &v = s->values;
    zvc_conf_param_t params[] = {
        {"Number", ZVC_CONF_INT, &v.number, 4, {-7, nullptr}},
        {"Count", ZVC_CONF_UINT, &v.count, 4, {12, nullptr}},
        {"Flag", ZVC_CONF_BOOL, &v.flag, 4, {1, nullptr}},
        {"Mode", ZVC_CONF_OCTAL, &v.mode, 4, {0640, nullptr}},
        {"Text", ZVC_CONF_STRING, &v.text, 0, {0, "default text"}},
        {"Fixed", ZVC_CONF_STRING, &v.fixed, kFixedSize, {0, "fixed"}},
        {"List", ZVC_CONF_STRLIST, &v.list, 0, {0, nullptr}},
        {"Secret", ZVC_CONF_STRING, &v.secret, 0, {0, nullptr}, 1},
        {nullptr, 0, nullptr, 0, {0, nullptr}},
    };
    if (read_section(stream, line, name, params, s->separator, s->list_separator) != 0) {
        if (v.text != nullptr || v.secret != nullptr || v.list != nullptr)
            zvfuzz::fail("conf: a failed section left values allocated");
        return 0;
    }
    check_loaded(v, s->list_separator);
    return 1;
}

void release_values(const char *, void *data)
{
    Values &v = static_cast<Section *>(data)->values;
    std::free(v.text);
    v.text = nullptr;
    std::free(v.secret);
    v.secret = nullptr;
    zvc_strlist_free(v.list);
    v.list = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zvfuzz::init_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zvfuzz::Input in(data, size);
    const char separator = kSeparators[in.byte() % (sizeof kSeparators - 1)];
    const char list_separator = kSeparators[in.byte() % (sizeof kSeparators - 1)];
    const std::string path = zvfuzz::write_scratch("conf", in.rest());

    Section alpha, beta, gamma;
    for (Section *s : {&alpha, &beta, &gamma}) {
        s->separator = separator;
        s->list_separator = list_separator;
    }
    zvc_conf_section_t sections[] = {
        {"Alpha", &alpha, read_values, release_values, 0, 0},
        {"Beta", &beta, read_values, release_values, 0, 1},
        {"Gamma", &gamma, read_values, release_values, 0, 1},
        {nullptr, nullptr, nullptr, nullptr, 0, 0},
    };
    if (read_conf(path.c_str(), sections) == 0) {
        if (!sections[0].loaded) zvfuzz::fail("conf: success without the required section");
        release_sections(sections);
    }
    for (const Section *s : {&alpha, &beta, &gamma})
        if (s->values.text != nullptr || s->values.secret != nullptr || s->values.list != nullptr)
            zvfuzz::fail("conf: values left allocated after the sections were released");
    for (const zvc_conf_section_t *s = sections; s->name != nullptr; ++s)
        if (s->loaded) zvfuzz::fail("conf: a section still marked loaded");
    return 0;
}
