// zvc_text: texts from outside (senders, subjects, virus names, header blocks) written for
// a reader that must see them as one value on one line, or for the administrator's
// terminal: nothing in them may end a line, forge a field or drive the terminal.
//
// What is escaped: C0 controls, DEL, C1 controls (U+0080 to U+009F; a terminal takes
// them for CSI, OSC and the like), U+2028 and U+2029 (line and paragraph separators,
// which a Unicode-aware reader splits lines at; U+0085 is a C1 control) and every byte
// that is not part of well-formed UTF-8 (a raw 0x9B is CSI on an 8-bit terminal). In the
// field and terminal forms each such byte is written \xHH; in JSON a code point is
// written \uXXXX and a stray byte \u00HH.
//
// Ownership: every text returned is the caller's. Threads: plain functions, safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Appends v to out as the body of a field: '"' and '\' after a backslash, what must be
// escaped (above) and, in a list item, ',' as \xHH. True when the field must stand in
// double quotes: v is empty or holds a blank, '=', '"', '\' or anything escaped.
bool zvc_escape_field(std::string &out, std::string_view v, bool list_item);

// v as one field of a line of key=value pairs or columns: bare, or in double quotes.
std::string zvc_field(std::string_view v);

// The items as one field, comma-separated (a comma inside an item as \x2c), quoted as a
// whole when any item needs it.
std::string zvc_field_list(const std::vector<std::string> &items);

// text for the terminal, what must be escaped as \xHH; with lines set, line feeds and tabs
// stay, and a CR before a line feed is dropped.
std::string zvc_printable(std::string_view text, bool lines);

// How many bytes at the end of text begin a UTF-8 sequence that the next bytes may
// complete (0 to 3): a reader that hands text over in pieces holds them back.
size_t zvc_utf8_pending(std::string_view text);

// text as a JSON string, quotes included.
std::string zvc_json_string(std::string_view text);
